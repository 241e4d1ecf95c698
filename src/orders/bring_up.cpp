// A bring-up is marked under way before its start leaves, as a creation
// is: a run that died between the engine carrying the start out and the
// task's switch-off leaves the mark, and the next run reads the VM's state
// instead of booting it again with the order's cloud-init when its owner
// has since shut it down.
#include "base/log.h"
#include "base/metrics.h"
#include "engine/lookups.h"
#include "orders/provisioning.h"
#include "orders/sealed.h"
#include "tasks/task_document.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

bool startable(const std::string& status) { return status == "down" || status == "suspended"; }

// The states a carried-out start leads to.
bool started(const std::string& status) {
  return status == "up" || status == "powering_up" || status == "reboot_in_progress";
}

}  // namespace

void Provisioning::VMInitialization(const DueTask& t) {
  std::string status = vmStatus(*engine_, t.relatedUuid);
  printLine("VM : " + t.relatedUuid + "  is now:  " + status);
  if (t.taskActive == "2") {
    if (started(status)) {
      printLine("Bring-up " + t.taskId + " done: " + t.relatedUuid + " is " + status);
      toggleTask(*tasks_, t.taskId, 0);
      return;
    }
    if (!startable(status) || (t.markAgeSeconds >= 0 && t.markAgeSeconds < kBringUpLeaseSeconds))
      return;
    printLine("Bring-up " + t.taskId + ": " + t.relatedUuid + " still " + status +
              " after its start, sending it again");
  } else if (!startable(status)) {
    return;
  }
  start(t);
}

void Provisioning::start(const DueTask& t) {
  std::string error;
  AddVMTask call = readAddVMTask(t.apiCall, &error);
  if (!error.empty()) printLine("Error in VMInitialization:  " + error);
  std::optional<std::string> body = openBody(keys_, call.JSON);
  std::optional<std::string> credential = openAuthorization(keys_, call.headers);
  if (!body || !credential) {
    printLine("Bring-up " + t.taskId + " of " + t.relatedUuid + " switched off: " + kUnknownKey);
    toggleTask(*tasks_, t.taskId, 0);
    return;
  }
  Result<bool> marked = tasks_->markBringUpUnderWay(t.taskId);
  if (!marked) {
    printLine("Bring-up " + t.taskId + " left for a later run: " + marked.error().text);
    return;
  }
  if (!marked.value()) return;  // another run finished it meanwhile
  EngineRequest request;
  request.method = "POST";
  request.path = {"vms", t.relatedUuid, "start"};
  request.credential = *credential;
  request.body = *body;
  Result<HttpResponse> sent = engine_->send(request);
  if (!sent) {
    // It may have been carried out: the mark stays, and the VM's state
    // tells a later run whether to send it again.
    printLine("Error in VMInitialization:  " + sent.error().text);
    return;
  }
  metrics::countTasks(metrics::TaskOutcome::kStarted);
  toggleTask(*tasks_, t.taskId, 0);
}

}  // namespace quillon
