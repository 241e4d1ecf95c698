// Handing the malloc heap's free memory back to the system after a load.
#pragma once

namespace quillon {

// Settings made once, at start: no spare pages kept at the top of each
// malloc arena (glibc keeps 128 KiB by default, and after a load every
// request thread that ever ran leaves an arena behind).
void setUpHeap();

// For a thread about to end: takes blocks from the top of its malloc arena
// and holds them, until the next trimHeap() or until another thread ends
// more than a second later. glibc's malloc_trim releases the free pages
// inside every arena but never the top of a thread's arena, which shrinks
// only when more than the trim threshold is freed into it; so each thread
// that served under a load would otherwise leave up to that threshold
// (128 KiB) resident in its arena for as long as the process lives.
// Holding the blocks until the thread has fully ended (glibc returns the
// thread's cache of small blocks to the arena last) lets their freeing
// gather all that into the top, which glibc then shrinks.
void holdThreadHeapTop();

// Gives back the blocks held by ended threads, then malloc_trim(0).
void trimHeap();

}  // namespace quillon
