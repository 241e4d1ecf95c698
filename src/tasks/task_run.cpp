// Claims are named database locks held by the run's own connection: they
// cover every process sharing the database, and they vanish with the
// connection when a run or its process dies, so no task stays claimed.
#include "tasks/task_run.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/lenient.h"
#include "base/log.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

// Type 0: switched off before the request can leave, so a second run (or a
// restart after a crash) never sends it again; back on only when the
// handler is sure nothing was sent.
void create(Store& store, TaskHandlers& handlers, const DueTask& t) {
  Result<Unit> off = store.setTaskActive(t.taskId, 0);
  if (!off) {
    printLine("Task " + t.taskId + " left for a later run: " + off.error().text);
    return;
  }
  if (handlers.createVM(t) == CreationSent::kNotSent) toggleTask(store, t.taskId, 1);
}

void dispatch(Store& store, TaskHandlers* handlers, const DueTask& t, int64_t type) {
  if (!handlers) {
    printLine("Task " + t.taskId + " not handled: no provisioning handlers");
    return;
  }
  try {
    if (type == 0)
      create(store, *handlers, t);
    else
      handlers->VMInitialization(t);
  } catch (const std::exception& e) {
    printLine("Task " + t.taskId + " failed: " + e.what());
  } catch (...) {
    printLine("Task " + t.taskId + " failed");
  }
}

// Claims are taken for a few rows at a time in one round trip. How many
// follows the handlers' pace: with quick handlers a run claims up to
// kMaxBatch ahead and pays little per task; with slow ones (a busy engine)
// it claims one at a time, so that other runs and processes are not kept
// from tasks this run will not reach for a while.
constexpr size_t kMaxBatch = 64;
constexpr std::chrono::microseconds kClaimAhead(10000);

struct Row {
  const DueTask* task;
  int64_t type;
  bool handle;  // type 0, or type 1 with a service not at -3, first time in this run
};

// The claims of one batch: one round trip to claim, one to re-read.
struct Claims {
  std::vector<bool> held;  // per task: this run holds it
  std::vector<bool> due;   // per task: held and still due
  std::vector<std::string> heldUuids;
  std::string failure;  // set when the database could not say; nothing is handled
};

Claims claim(TaskRun& run, const std::vector<std::string>& taskIds) {
  Claims c;
  c.held.assign(taskIds.size(), false);
  c.due.assign(taskIds.size(), false);
  if (taskIds.empty()) return c;
  Result<std::vector<bool>> held = run.claim(taskIds);
  if (!held) {
    c.failure = held.error().text;
    return c;
  }
  c.held = held.value();
  for (size_t i = 0; i < taskIds.size(); ++i)
    if (c.held[i]) c.heldUuids.push_back(taskIds[i]);
  // Re-read after the claim: a run that finished a task since our
  // selection has switched it off.
  Result<std::vector<bool>> due = run.stillDue(c.heldUuids);
  if (!due) {
    c.failure = due.error().text;
    return c;
  }
  for (size_t i = 0, h = 0; i < taskIds.size(); ++i)
    if (c.held[i]) c.due[i] = due.value()[h++];
  return c;
}

// The next batch size from the handlers' pace in the last one, in powers of
// two: each size is a statement the run's connection prepares once.
size_t nextBatch(size_t batch, std::chrono::steady_clock::duration spent, size_t handled) {
  if (handled == 0) return std::min(kMaxBatch, batch * 2);
  auto each =
      std::max<std::chrono::steady_clock::duration>(spent / handled, std::chrono::microseconds(1));
  size_t fits = std::clamp<size_t>(static_cast<size_t>(kClaimAhead / each), 1, kMaxBatch);
  size_t next = 1;
  while (next * 2 <= fits) next *= 2;
  return next;
}

}  // namespace

void task(Store& store, TaskHandlers* handlers) {
  Result<std::unique_ptr<TaskRun>> opened = store.openTaskRun();
  if (!opened) {
    printLine("Task run ended: " + opened.error().text);
    return;
  }
  TaskRun& run = *opened.value();
  Result<std::vector<DueTask>> due = run.dueTasks();
  if (!due) {
    printLine("Task run ended: selecting due tasks failed: " + due.error().text);
    return;
  }

  std::vector<Row> rows;
  std::unordered_set<std::string> seen;  // a task joined to two service rows runs once
  for (const DueTask& t : due.value()) {
    if (!t.problem.empty()) {
      printLine("Task " + t.taskId + " skipped: unreadable row: " + t.problem);
      continue;
    }
    int64_t type = lenient::parseInt(t.type);
    int64_t objectActive = lenient::parseInt(t.objectActive);
    bool handle = type == 0 || (type == 1 && objectActive != -3);
    rows.push_back({&t, type, handle && seen.insert(t.taskId).second});
  }

  size_t batch = 1;
  for (size_t begin = 0; begin < rows.size();) {
    size_t end = std::min(rows.size(), begin + batch);
    std::vector<std::string> taskIds;
    for (size_t i = begin; i < end; ++i)
      if (rows[i].handle) taskIds.push_back(rows[i].task->taskId);
    Claims claims = claim(run, taskIds);

    auto spent = std::chrono::steady_clock::duration::zero();
    size_t handled = 0;
    for (size_t i = begin, k = 0; i < end; ++i) {
      const Row& r = rows[i];
      printLine("Running Task :  " + r.task->taskId);
      if (!r.handle) continue;
      size_t at = k++;
      if (!claims.failure.empty()) {
        printLine("Task " + r.task->taskId + " skipped: " + claims.failure);
      } else if (!claims.held[at]) {
        printLine("Task " + r.task->taskId + " skipped: another run is handling it");
      } else if (claims.due[at]) {
        auto t0 = std::chrono::steady_clock::now();
        dispatch(store, handlers, *r.task, r.type);
        spent += std::chrono::steady_clock::now() - t0;
        ++handled;
      }
    }
    run.release(claims.heldUuids);
    batch = nextBatch(batch, spent, handled);
    begin = end;
  }
}

}  // namespace quillon
