// A creation is exactly-once by its VM name: the engine refuses a second VM
// of a name, and the name is fixed when the order is stored, so a creation
// whose answer was lost is settled by asking the engine for that name.
#include "provisioning/provisioning.h"

#include <strings.h>

#include "auth/cipher.h"
#include "base/lenient.h"
#include "base/metrics.h"
#include "base/log.h"
#include "engine/lookups.h"
#include "tasks/order_documents.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

bool isAuthorization(const std::string& name) {
  return strcasecmp(name.c_str(), "Authorization") == 0;
}

std::string textMember(const Json& doc, const char* name) {
  if (!doc.is_object()) return "";
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

struct Provisioning::Creation {
  AddVMRequest request;
  std::string body;  // the VM description, compact
  std::string name;  // its `name`
};

Provisioning::Provisioning(ProvisioningOptions options, std::shared_ptr<EngineClient> engine,
                           std::shared_ptr<HttpClient> http, std::shared_ptr<Store> store)
    : options_(std::move(options)),
      engine_(std::move(engine)),
      http_(std::move(http)),
      store_(std::move(store)) {}

std::string Provisioning::open(const std::string& sealed) const {
  return decrypt(options_.cipherKey, sealed);
}

Provisioning::Creation Provisioning::read(const DueTask& t) {
  Creation c;
  std::string error;
  c.request = readAddVMRequest(t.apiCall, &error);
  if (!error.empty()) {
    debugLine(t.apiCall);
    printLine("Error in VMCreation step 1:  " + error);
  }
  c.body = compactJson(c.request.JSON);
  c.name = textMember(c.request.JSON, "name");
  printLine("First unmarshal " + c.body);
  printLine("second unmarshal " + textMember(c.request.JSON, "description"));
  return c;
}

void Provisioning::createVM(const DueTask& t) { send(t, read(t)); }

void Provisioning::send(const DueTask& t, const Creation& c) {
  HttpRequest req;
  req.method = c.request.method;
  req.url = c.request.url;
  req.body = c.body;
  for (const TaskHeader& h : c.request.headers)
    req.headers.emplace_back(h.Name, isAuthorization(h.Name) ? open(h.Value) : h.Value);
  Result<HttpResponse> reply = http_->send(req);
  if (!reply && reply.error().kind == ErrorKind::kBadRequest) {
    // It never left and never will: the stored request is fixed.
    printLine("Error in VMCreation  step 2:  " + reply.error().text);
    toggleTask(*store_, t.taskId, 0);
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
  if (vmId.empty()) {
    // A refusal may be the name rule against a creation of this very order
    // that another run sent after losing its claim: that VM is the order's.
    Result<std::string> made = unrecordedVM(c.name);
    if (made && !made->empty()) {
      printLine("VM creation " + t.taskId + " refused, but " + c.name + " is at the engine as " +
                made.value());
      vmId = made.value();
    }
  }
  record(t, vmId);
}

Result<std::string> Provisioning::unrecordedVM(const std::string& name) {
  EngineRequest search;
  search.path = {"vms"};
  search.query = "search=" + formEncode("name=" + name);
  search.credential = engine_->adminCredential();
  Result<HttpResponse> reply = engine_->send(search);
  if (!reply) return reply.error();
  VmList found;
  std::string error;
  if (!decode(reply->body, found, error))
    return makeError(ErrorKind::kBadReply, "unreadable VM search: " + error);
  for (const VM& vm : found.vm) {
    if (vm.name != name || vm.id.empty()) continue;
    Result<bool> taken = store_->vmRecorded(vm.id);
    if (!taken) return taken.error();
    if (!taken.value()) return vm.id;  // a carried one is another order's of the same name
  }
  return std::string();
}

void Provisioning::record(const DueTask& t, const std::string& vmId) {
  Result<bool> recorded = store_->recordCreation(t.relatedUuid, t.taskId, vmId, t.claimOwner);
  if (!recorded)
    printLine("Error in VMCreation step 3:  " + recorded.error().text);
  else if (!recorded.value())
    printLine("VM creation " + t.taskId + " was already recorded");
  else
    metrics::countTasks(vmId.empty() ? metrics::TaskOutcome::kRefused : metrics::TaskOutcome::kCreated);
}

void Provisioning::resumeVM(const DueTask& t) {
  metrics::countTasks(metrics::TaskOutcome::kResumed);
  Creation c = read(t);
  Result<std::string> made = unrecordedVM(c.name);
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

void Provisioning::VMInitialization(const DueTask& t) {
  std::string status = vmStatus(*engine_, t.relatedUuid);
  printLine("VM : " + t.relatedUuid + "  is now:  " + status);
  if (status != "down" && status != "suspended") return;
  std::string error;
  AddVMTask call = readAddVMTask(t.apiCall, &error);
  if (!error.empty()) printLine("Error in VMInitialization:  " + error);
  call.url = options_.ovirtURL + "/ovirt-engine/api/vms/" + pathSegment(t.relatedUuid) + "/start";
  call.JSON = open(call.JSON);
  for (TaskHeader& h : call.headers)
    if (isAuthorization(h.Name)) h.Value = open(h.Value);
  Result<std::string> sent = runAPICall(*http_, call);
  if (!sent) {
    printLine("Error in VMInitialization:  " + sent.error().text);
    return;
  }
  metrics::countTasks(metrics::TaskOutcome::kStarted);
  toggleTask(*store_, t.taskId, 0);
}

}  // namespace quillon
