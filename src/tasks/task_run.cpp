// Claims are named database locks held by the run's own connection: they
// cover every process sharing the database, and they vanish with the
// connection when a run or its process dies, so no task stays claimed.
#include "tasks/task_run.h"

#include <mutex>

#include "app/log.h"
#include "http/lenient.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

std::mutex installedMu;
std::shared_ptr<TaskHandlers>& installed() {
  static std::shared_ptr<TaskHandlers> handlers;
  return handlers;
}

// Type 0: switched off before the request can leave, so a second run (or a
// restart after a crash) never sends it again; back on only when the
// handler is sure nothing was sent.
void create(Store& store, TaskHandlers& handlers, const DueTask& t) {
  Result<Unit> off = store.setTaskActive(t.uuid, 0);
  if (!off) {
    printLine("Task " + t.uuid + " left for a later run: " + off.error().text);
    return;
  }
  if (handlers.createVM(t.relatedUuid, t.apiCall, t.uuid) == CreationSent::kNotSent)
    toggleTask(store, t.uuid, 1);
}

void handleClaimed(TaskRun& run, Store& store, TaskHandlers* handlers, const DueTask& t,
                   int64_t type) {
  Result<bool> due = run.stillDue(t.uuid);
  if (!due) {
    printLine("Task " + t.uuid + " skipped: " + due.error().text);
    return;
  }
  if (!due.value()) return;  // finished by another run since the selection
  if (!handlers) {
    printLine("Task " + t.uuid + " not handled: no provisioning handlers");
    return;
  }
  if (type == 0)
    create(store, *handlers, t);
  else
    handlers->VMInitialization(t.relatedUuid, t.apiCall, t.uuid);
}

}  // namespace

void installTaskHandlers(std::shared_ptr<TaskHandlers> handlers) {
  std::lock_guard<std::mutex> lock(installedMu);
  installed() = std::move(handlers);
}

std::shared_ptr<TaskHandlers> installedTaskHandlers() {
  std::lock_guard<std::mutex> lock(installedMu);
  return installed();
}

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
  for (const DueTask& t : due.value()) {
    if (!t.problem.empty()) {
      printLine("Task " + t.uuid + " skipped: unreadable row: " + t.problem);
      continue;
    }
    int64_t type = lenient::parseInt(t.type);
    int64_t objectActive = lenient::parseInt(t.objectActive);
    printLine("Running Task :  " + t.uuid);
    if (type != 0 && !(type == 1 && objectActive != -3)) continue;
    Result<bool> claimed = run.claim(t.uuid);
    if (!claimed) {
      printLine("Task " + t.uuid + " skipped: " + claimed.error().text);
      continue;
    }
    if (!claimed.value()) {
      printLine("Task " + t.uuid + " skipped: another run is handling it");
      continue;
    }
    try {
      handleClaimed(run, store, handlers, t, type);
    } catch (const std::exception& e) {
      printLine("Task " + t.uuid + " failed: " + e.what());
    } catch (...) {
      printLine("Task " + t.uuid + " failed");
    }
    run.release(t.uuid);
  }
}

}  // namespace quillon
