// One run of the periodic job `task`: select the due tasks and hand each
// to its handler.
#pragma once

#include <atomic>

#include "store/store.h"
#include "tasks/task_handlers.h"

namespace quillon {

// Selects the due tasks on a connection of the run's own and hands them to
// at most 32 handlers at once, started in database order:
//  - prints "Running Task : " + " " + uuid for each row;
//  - type 0 goes to createVM, type 1 to VMInitialization unless the
//    service row's active is -3; every other row is passed over unchanged;
//  - a task is handled only after this run has claimed it in the database
//    and re-read that it is still due, so no two runs (in this process or
//    another) handle one task at once; a task the selection lists twice
//    (joined to two service rows) is handled once;
//  - tasks are claimed in chunks ahead of the handlers: as many as they
//    have been getting through in about 0.1 s, from 32 to 512;
//  - a creation task is marked under way (2) before createVM runs, and
//    one an earlier run left marked goes to resumeVm (see TaskHandlers);
//  - an unreadable row is skipped with a diagnostic line; a failed
//    selection ends the run with one, and so does a handler that no
//    thread can be started for (the run then claims nothing more, as when
//    stopping below). Nothing here throws but std::bad_alloc.
// `handlers` may be null: due tasks are then reported and left as they are.
// `terms` set how long the run's claims last and how long a claim given
// back still keeps other runs away (ClaimTerms).
// Once `stopping` (may be null) is set, the run claims nothing more: it
// waits for the handlers it started, gives back their claims and ends.
void task(TaskStore& store, TaskHandlers* handlers, const ClaimTerms& terms = {},
          const std::atomic<bool>* stopping = nullptr);

}  // namespace quillon
