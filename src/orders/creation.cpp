// A creation is exactly-once by its VM name: the engine refuses a second VM
// of a name, and the name is fixed when the order is stored, so a creation
// whose answer was lost is settled by asking the engine for that name. A
// refusal is recorded on the order, so the customer sees it and no run
// looks the order up again.
#include "base/lenient.h"
#include "base/log.h"
#include "base/metrics.h"
#include "engine/lookups.h"
#include "orders/documents.h"
#include "orders/provisioning.h"
#include "orders/sealed.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

// The engine's reason for a refusal: its fault document's `reason` and
// `detail` (at the top or under `fault`), else its status.
std::string refusalReason(const HttpResponse& reply, const lenient::Doc& doc) {
  const lenient::Doc& fault =
      lenient::at(doc, "fault").is_object() ? lenient::at(doc, "fault") : doc;
  std::string reason = lenient::text(fault, "reason");
  std::string detail = lenient::text(fault, "detail");
  if (!reason.empty() && !detail.empty()) return reason + ": " + detail;
  if (!reason.empty() || !detail.empty()) return reason + detail;
  return "the engine answered HTTP " + std::to_string(reply.status) + " without a VM id";
}

}  // namespace

// The plan holds the request as read at selection; `name` is its `name`.
struct Provisioning::Creation : CreationPlan {
  AddVMRequest request;
  std::string readError;                  // why the stored text did not read whole; "" when it did
  std::string body;                       // the VM description, compact
  std::optional<std::string> credential;  // the Authorization opened; none under no known key
};

Provisioning::Provisioning(CipherKeys keys, std::shared_ptr<EngineClient> engine,
                           std::shared_ptr<CreationStore> creations,
                           std::shared_ptr<TaskStore> tasks)
    : keys_(std::move(keys)),
      engine_(std::move(engine)),
      creations_(std::move(creations)),
      tasks_(std::move(tasks)) {}

std::unique_ptr<CreationPlan> Provisioning::planCreation(const DueTask& t) const {
  auto c = std::make_unique<Creation>();
  c->request = readAddVMRequest(t.apiCall, &c->readError);
  c->name = requestedVmName(c->request);
  return c;
}

// The request as planned (read afresh for a plan this handler did not
// make), with the console lines of reading it, made ready to send.
Provisioning::Creation Provisioning::read(const DueTask& t, const CreationPlan& plan) const {
  const auto* planned = dynamic_cast<const Creation*>(&plan);
  std::unique_ptr<CreationPlan> fresh = planned ? nullptr : planCreation(t);
  Creation c = planned ? *planned : static_cast<const Creation&>(*fresh);
  if (!c.readError.empty()) {
    debugLine(t.apiCall);
    printLine("Error in VMCreation step 1:  " + c.readError);
  }
  c.body = compactJson(c.request.JSON);
  c.credential = openAuthorization(keys_, c.request.headers);
  printLine("First unmarshal " + c.body);
  printLine("second unmarshal " + descriptionText(c.request, "description"));
  return c;
}

void Provisioning::createVM(const DueTask& t, const CreationPlan& plan) { send(t, read(t, plan)); }

void Provisioning::send(const DueTask& t, const Creation& c) {
  if (!c.credential) {
    refuse(t, kUnknownKey);
    return;
  }
  EngineRequest create;
  create.method = "POST";
  create.path = {"vms"};
  create.credential = *c.credential;
  create.body = c.body;
  create.version = false;
  Result<HttpResponse> reply = engine_->send(create);
  if (!reply && reply.error().kind == ErrorKind::kBadRequest) {
    // It never left and never will as it stands: recorded as refused with
    // the reason, so the paid order is seen, not switched off in silence.
    printLine("Error in VMCreation  step 2:  " + reply.error().text);
    refuse(t, "the creation request cannot be sent: " + reply.error().text);
    return;
  }
  if (!reply) {
    // It may have reached the engine: the mark stays, and a later run asks
    // the engine for the name before anything is sent again.
    printLine("Error in VMCreation  step 3.5:  " + reply.error().text);
    return;
  }
  std::string error;
  lenient::Doc doc = lenient::parse(reply->body, &error);
  if (!error.empty()) printLine("Error in VMCreation  step 4:  " + error);
  std::string vmId = lenient::text(doc, "id");
  if (!vmId.empty()) {
    record(t, vmId);
    return;
  }
  // A refusal may be the name rule against a creation of this very order
  // that another run sent after losing its claim: that VM is the order's.
  Result<std::string> made = unrecordedVm(c.name);
  if (!made) {
    printLine("VM creation " + t.taskId + " refused, and whether " + c.name +
              " exists cannot be told now: " + made.error().text);
    return;
  }
  if (!made->empty()) {
    printLine("VM creation " + t.taskId + " refused, but " + c.name + " is at the engine as " +
              made.value());
    record(t, made.value());
    return;
  }
  refuse(t, refusalReason(reply.value(), doc));
}

Result<std::string> Provisioning::unrecordedVm(const std::string& name) {
  Result<Decoded<listVMs>> found = engine_->vmsNamed(name, engine_->adminCredential());
  if (!found) return found.error();
  if (!found->decoded)
    return makeError(ErrorKind::kBadReply, "unreadable VM search: " + found->error);
  for (const Vm& vm : found->doc.vm) {
    if (vm.name != name || vm.id.empty()) continue;
    Result<bool> taken = creations_->vmRecorded(vm.id);
    if (!taken) return taken.error();
    if (!taken.value()) return vm.id;  // a carried one is another order's of the same name
  }
  return std::string();
}

void Provisioning::record(const DueTask& t, const std::string& vmId) {
  Result<bool> recorded = creations_->recordCreation(t.relatedUuid, t.taskId, vmId, t.claimOwner);
  if (!recorded)
    printLine("Error in VMCreation step 3:  " + recorded.error().text);
  else if (!recorded.value())
    printLine("VM creation " + t.taskId + " was already recorded");
  else
    metrics::countTasks(metrics::TaskOutcome::kCreated);
}

void Provisioning::refuse(const DueTask& t, const std::string& reason) {
  Result<bool> recorded = creations_->recordRefusal(t.relatedUuid, t.taskId, reason, t.claimOwner);
  if (!recorded) {
    printLine("Error in VMCreation step 3:  " + recorded.error().text);
  } else if (recorded.value()) {
    printLine("Order " + t.relatedUuid + " refused: " + reason);
    metrics::countTasks(metrics::TaskOutcome::kRefused);
  } else
    printLine("VM creation " + t.taskId + " was already recorded");
}

void Provisioning::resumeVm(const DueTask& t, const CreationPlan& plan) {
  metrics::countTasks(metrics::TaskOutcome::kResumed);
  // Recorded on this very order (by a run whose selection raced ours):
  // done, whatever the engine has under the name.
  Result<std::string> own = creations_->orderVmId(t.relatedUuid);
  if (!own) {
    printLine("VM creation " + t.taskId + " left for a later run: " + own.error().text);
    return;
  }
  if (!own->empty()) {
    printLine("VM creation " + t.taskId + " resumed: already recorded as " + own.value());
    record(t, own.value());
    return;
  }
  Creation c = read(t, plan);
  Result<std::string> made = unrecordedVm(c.name);
  if (!made) {
    printLine("VM creation " + t.taskId + " left for a later run: " + made.error().text);
    return;
  }
  if (!made->empty()) {
    printLine("VM creation " + t.taskId + " resumed: " + c.name + " found at the engine as " +
              made.value());
    record(t, made.value());
    return;
  }
  printLine("VM creation " + t.taskId + " resumed: no VM named " + c.name + ", sending it again");
  send(t, c);
}

}  // namespace quillon
