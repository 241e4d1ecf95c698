#include "base/heap.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

namespace quillon {

namespace {

using Clock = std::chrono::steady_clock;

// Two blocks, each under the size from which glibc maps a block on its own
// (128 KiB at the least), so that they come from the arena, and from its
// top, as free blocks that large inside an arena are rare; together above
// the trim threshold (128 KiB), so that freeing them shrinks the top.
constexpr size_t kBlockBytes = 100 << 10;
constexpr int kBlocks = 2;
// A thread has long finished ending by then: a block held this long is
// given back by the next thread that ends, without waiting for a trim.
constexpr auto kHoldAtMost = std::chrono::seconds(1);
// Past this many blocks waiting, an ending thread gives its blocks back at
// once (most of the top still goes) rather than hold more.
constexpr int kMaxHeld = 1024;

// A held block begins with this.
struct Held {
  Held* next;
  Clock::time_point since;
};

std::mutex mu;
Held* held = nullptr;  // newest first
int heldCount = 0;

void freeAll(Held* h) {
  while (h != nullptr) {
    Held* next = h->next;
    std::free(h);
    h = next;
  }
}

}  // namespace

void setUpHeap() { ::mallopt(M_TOP_PAD, 0); }

void holdThreadHeapTop() {
  void* blocks[kBlocks];
  for (void*& block : blocks) block = std::malloc(kBlockBytes);
  const Clock::time_point now = Clock::now();
  Held* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The newest first: cut the list at the first block held too long.
    for (Held** link = &held; *link != nullptr; link = &(*link)->next) {
      if (now - (*link)->since >= kHoldAtMost) {
        old = *link;
        *link = nullptr;
        for (Held* h = old; h != nullptr; h = h->next) --heldCount;
        break;
      }
    }
    for (void*& block : blocks) {
      if (block == nullptr || heldCount >= kMaxHeld) continue;
      held = new (block) Held{held, now};
      ++heldCount;
      block = nullptr;
    }
  }
  freeAll(old);
  for (void* block : blocks) std::free(block);
}

void trimHeap() {
  Held* all;
  {
    std::lock_guard<std::mutex> lock(mu);
    all = held;
    held = nullptr;
    heldCount = 0;
  }
  freeAll(all);
  ::malloc_trim(0);
}

}  // namespace quillon
