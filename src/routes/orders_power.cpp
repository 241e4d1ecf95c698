// The order and power routes. The identifier's length rule counts bytes of
// the UTF-8 text, not characters, so a two-letter name in a script of
// two-byte letters passes. Engine replies to actions are read but not
// judged: the engine's own refusal is the customer's to see in the VM list.
#include "routes/orders_power.h"

#include <Poco/UUIDGenerator.h>

#include <cmath>

#include "auth/cipher.h"
#include "base/lenient.h"
#include "base/log.h"
#include "base/random.h"
#include "billing/billing_client.h"
#include "engine/engine_client.h"
#include "engine/lookups.h"
#include "store/store.h"
#include "tasks/order_documents.h"

namespace quillon {

IssuedIdentifier uuidgen(Store& store, const std::string& resource) {
  Result<std::string> drawn = randomUuid();
  const std::string id =
      drawn ? drawn.value() : Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
  if (resource.size() < 3) return {"resource name should be at least 3 characters!", 1001};
  Result<Unit> stored = store.recordIdentifier(id, resource);
  if (!stored) {
    printLine("uuidgen: " + stored.error().text);
    return {"Error in DB Layer", 1001};
  }
  return {id, 1000};
}

Answer answerUuidgen(Store& store, const std::string& resource) {
  IssuedIdentifier id = uuidgen(store, resource);
  return {200, envelope(id.text, "uuidgen", id.code)};
}

namespace {

Answer operationStarted(const std::string& origin) {
  return {200, envelope("Operation Started", origin, 1000)};
}

// No reply at all: the client must not read it as a started operation.
Answer noEngineReply(const Error& error, const std::string& origin) {
  const char* text = error.kind == ErrorKind::kBadRequest
                         ? "Virtualization engine request cannot be built"
                         : "Virtualization engine cannot be reached";
  return {502, envelope(text, origin, 1001)};
}

Result<HttpResponse> sendAction(EngineClient& engine, const std::string& credential,
                                const std::string& vmId, const std::string& action) {
  return engine.post({"vms", vmId, action}, credential, std::string(kActionBody));
}

// The start task a start or reset leaves for the scheduler. A task stored
// under a failure text instead of an identifier would share its uuid with
// every other such task, and switching one off would switch off all, so
// nothing is stored then.
bool storeStartTask(Store& store, const OrderKeys& keys, const std::string& credential,
                    const std::string& vmId) {
  NewTask t;
  t.apiCall =
      writeStartRequest(keys.ovirtURL, vmId, encrypt(keys.cipherKey, std::string(kActionBody)),
                        encrypt(keys.cipherKey, credential));
  IssuedIdentifier id = uuidgen(store, "APIGW-Ovirt");
  if (id.code != 1000) return false;
  t.taskId = id.text;
  t.active = 1;
  t.origin = "APIGW";
  t.description = "VM Start";
  t.relatedUuid = vmId;
  t.type = 1;
  Result<Unit> stored = store.insertTask(t);
  if (!stored) printLine("addTask " + t.taskId + ": " + stored.error().text);
  return stored.ok();
}

Answer databaseFailed(const std::string& origin) {
  return {503, envelope("Error in DB Layer", origin, 1001)};
}

}  // namespace

namespace {

OrderAnswer orderFailure(const char* message) {
  return {400, envelope(message, "ovirt-addvm", 1001), true};
}

// Integral prices are written without a fraction, as the billing service
// wrote them.
Json price(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

Json addVMPayment(const IaaSCreateResult& r, const std::string& period) {
  Json reply;
  Json& p = reply["data"]["price"];
  p["cpu"] = price(r.CPUPrice);
  p["mem"] = price(r.memPrice);
  p["disk"] = price(r.StoragePrice);
  p["nic"] = price(r.IPPrice);
  p["bw"] = price(r.extraBWPrice);
  p["sum"] = price(r.sum);
  p["SUMRaw"] = price(r.sumRaw);
  p["period"] = period;
  reply["data"]["invoiceUUID"] = r.InvoiceID;
  appendOutcome(reply, "Done", "AddVM", 1000);
  return reply;
}

NewTask orderTask(std::string taskId, std::string apiCall, std::string description,
                  const std::string& invoiceId, int64_t type) {
  NewTask t;
  t.taskId = std::move(taskId);
  t.apiCall = std::move(apiCall);
  t.origin = "APIGW";
  t.description = std::move(description);
  t.relatedUuid = invoiceId;
  t.type = type;
  return t;
}

bool stored(const Result<Unit>& r, const std::string& what) {
  if (!r) printLine("Error in addVM:  " + what + ": " + r.error().text);
  return r.ok();
}

}  // namespace

OrderAnswer answerAddVM(EngineClient& engine, BillingClient& billing, Store& store,
                        const OrderKeys& keys, const CloudInitSettings& cloudInit,
                        const Orderer& orderer, const OrderForm& form) {
  const char* dbFailure = "Error on connecting db for save add vm result";
  const std::string customer = engineUserId(engine, orderer.credential);
  if (customer.empty())
    return {502, envelope("Customer could not be identified at the engine", "ovirt-addvm", 1001),
            false};
  const std::string vmName = orderVmName(customer, form.VmName);

  // An identifier that could not be issued would be stored as its failure
  // text; the order stops before anything is invoiced instead.
  IssuedIdentifier creationId = uuidgen(store, "APIGW-Ovirt-addVMTask");
  if (creationId.code != 1000) return orderFailure(dbFailure);

  IaaSCreate order{customer,     form.VmPeriod, form.VmCPU,
                   form.VmMem,   form.VmDisk,   form.VmNIC,
                   form.extraBW, false,         couponValue(form.coupon)};
  Result<CreateResponse> invoiced = billing.createInvoice(order);
  IaaSCreateResult prices = invoiced ? resultsOf(invoiced.value()) : IaaSCreateResult{};
  if (prices.InvoiceID.size() < 5) return orderFailure("Error on Invoice Calculation");
  const std::string& invoiceId = prices.InvoiceID;

  const std::string creation =
      writeAddVMRequest(keys.ovirtURL, vmName, form, encrypt(keys.cipherKey, orderer.credential));
  if (logEnabled(LogLevel::kDebug))
    debugLine("NewVM: " + compactJson(Json::parse(creation, nullptr, false)));
  if (!stored(store.insertTask(orderTask(creationId.text, creation,
                                         "VM Creation for " + orderer.name, invoiceId, 0)),
              "creation task"))
    return orderFailure(dbFailure);

  if (!stored(store.recordOrder({invoiceId, orderer.uid, customer, vmName, orderDetails(form)}),
              "service record"))
    return orderFailure(dbFailure);

  const std::string init = writeStartRequest(
      keys.ovirtURL, invoiceId, encrypt(keys.cipherKey, cloudInitBody(form, cloudInit)),
      encrypt(keys.cipherKey, orderer.credential));
  IssuedIdentifier initId = uuidgen(store, "APIGW-Ovirt-CloudInit");
  if (initId.code != 1000 ||
      !stored(store.insertTask(orderTask(initId.text, init, "VM Initialization", invoiceId, 1)),
              "initialization task"))
    return orderFailure(dbFailure);

  return {200, addVMPayment(prices, form.VmPeriod), false};
}

Answer answerStartVM(Store& store, const OrderKeys& keys, const std::string& credential,
                     const std::string& vmId) {
  if (!storeStartTask(store, keys, credential, vmId)) return databaseFailed("ovirt-StartVM");
  return operationStarted("ovirt-StartVM");
}

Answer answerPowerAction(EngineClient& engine, const std::string& credential,
                         const std::string& vmId, const std::string& action,
                         const std::string& origin) {
  Result<HttpResponse> sent = sendAction(engine, credential, vmId, action);
  if (!sent) {
    printLine(sent.error().text);
    return noEngineReply(sent.error(), origin);
  }
  return operationStarted(origin);
}

Answer answerResetVM(EngineClient& engine, Store& store, const OrderKeys& keys,
                     const std::string& credential, const std::string& vmId) {
  if (!storeStartTask(store, keys, credential, vmId)) return databaseFailed("ovirt-ResetVM");
  return answerPowerAction(engine, credential, vmId, "stop", "ovirt-ResetVM");
}

Answer answerSuspend(EngineClient& engine, Store& store, const std::string& credential,
                     const std::string& uid, const std::string& vmId) {
  Result<HttpResponse> sent = sendAction(engine, credential, vmId, "suspend");
  if (!sent) {
    printLine("Error 1 " + sent.error().text);
    return noEngineReply(sent.error(), "ovirtSuspend");
  }
  std::string error;
  (void)lenient::parse(sent->body, &error);
  if (!error.empty()) printLine(error);
  Result<Unit> marked = store.markSuspended(vmId, uid);
  if (!marked) printLine("ovirtSuspend: " + marked.error().text);
  return {200, envelope("Done", "ovirtSuspend", 1000)};
}

Answer answerPayment(Store& store, const std::string& uid, const std::string& invoiceId) {
  Result<Unit> released = store.releaseCreationTask(invoiceId, uid);
  // A payment that switched nothing on because the database failed must not
  // read as done: the customer would wait for a machine that never comes.
  if (!released) {
    printLine("ovirtPayment: " + released.error().text);
    return databaseFailed("ovirt-ovirtPayment");
  }
  return {200, envelope("Done", "ovirt-ovirtPayment", 1000)};
}

namespace routes {

Handler uuidgen(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    Answer a = answerUuidgen(*s.store, req.field("resource"));
    reply.json(a.status, a.body);
  };
}

namespace {

OrderKeys orderKeys(const Services& s) { return {s.settings.OvirtURL, s.keys.cipherKey}; }

Handler powerAction(const Services& s, const char* action, const char* origin) {
  return engineHandler(s, [&s, action, origin](Request& req, const std::string& credential) {
    return answerPowerAction(*s.engine, credential, req.field("VmUUID"), action, origin);
  });
}

Handler fixed(const char* message, const char* origin, int code) {
  return [message, origin, code](Request&, Reply& reply) {
    reply.json(200, envelope(message, origin, code));
  };
}

}  // namespace

Handler addvm(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    Orderer orderer{credential->engineCredential, ipaUid(req), claimText(req, "name")};
    OrderForm f;
    for (auto [field, name] : {std::pair{&f.VmName, "VmName"},
                               {&f.VmDescr, "VmDescr"},
                               {&f.VmComment, "VmComment"},
                               {&f.VmTempl, "VmTempl"},
                               {&f.VmCPU, "VmCPU"},
                               {&f.VmMem, "VmMem"},
                               {&f.VmDisk, "VmDisk"},
                               {&f.VmPeriod, "VmPeriod"},
                               {&f.VmNIC, "VmNIC"},
                               {&f.extraBW, "extraBW"},
                               {&f.sshKey, "sshKey"},
                               {&f.rootpass, "rootpass"},
                               {&f.coupon, "coupon"}})
      *field = req.field(name);
    OrderAnswer a = answerAddVM(*s.engine, *s.billing, *s.store, orderKeys(s), s.settings.cloudInit,
                                orderer, f);
    if (a.plainText)
      reply.text(a.status, writeJson(a.body, true));
    else
      reply.json(a.status, a.body);
  };
}

Handler StartVM(const Services& s) {
  return engineHandler(s, [&s](Request& req, const std::string& credential) {
    return answerStartVM(*s.store, orderKeys(s), credential, req.field("VmUUID"));
  });
}

Handler StopVM(const Services& s) { return powerAction(s, "shutdown", "ovirt-StopVM"); }
Handler RebootVM(const Services& s) { return powerAction(s, "reboot", "ovirt-RebootVM"); }
Handler PowerOffVM(const Services& s) { return powerAction(s, "stop", "ovirt-PowerOffVM"); }

Handler ResetVM(const Services& s) {
  return engineHandler(s, [&s](Request& req, const std::string& credential) {
    return answerResetVM(*s.engine, *s.store, orderKeys(s), credential, req.field("VmUUID"));
  });
}

Handler AddNIC(const Services&) { return fixed("Done", "ovirt-AddNIC", 1000); }
Handler AddDisk(const Services&) { return fixed("Done", "ovirt-AddDisk", 1000); }
Handler EditVM(const Services&) { return fixed("Done", "ovirt-EditVM", 1000); }
Handler ResetPassword(const Services&) {
  return fixed("not implemented", "ovirt-ResetPassword", 1003);
}

Handler ovirtPayment(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    Answer a = answerPayment(*s.store, ipaUid(req), req.field("invoiceUuid"));
    reply.json(a.status, a.body);
  };
}

Handler ovirtSuspend(const Services& s) {
  return engineHandler(s, [&s](Request& req, const std::string& credential) {
    return answerSuspend(*s.engine, *s.store, credential, ipaUid(req), req.field("VmUUID"));
  });
}

}  // namespace routes
}  // namespace quillon
