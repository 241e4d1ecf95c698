// The order and power routes: thin adapters over src/orders/ and the
// engine client. Engine replies to actions are read but not judged: the
// engine's own refusal is the customer's to see in the VM list.
#include "routes/orders_power.h"

#include <cmath>

#include "auth/cipher.h"
#include "base/lenient.h"
#include "base/log.h"
#include "billing/billing_client.h"
#include "engine/engine_client.h"
#include "engine/lookups.h"
#include "orders/identifiers.h"
#include "orders/start_tasks.h"
#include "orders/states.h"
#include "store/store.h"

namespace quillon {

// The HTTP status is 200 whatever uuidgen returns; the outcome shows only in the code it hands
// back, and its text goes out as the message.
Answer answerUuidgen(IdentifierStore& store, const std::string& resource) {
  IssuedIdentifier id = uuidgen(store, resource);
  return {200, envelope(id.text, "uuidgen", id.code)};
}

namespace {

Answer operationStarted(const std::string& origin) {
  return {200, envelope("Operation Started", origin, 1000)};
}

// No reply at all: the client must not read it as a started operation.
Answer noEngineReply(const Error& error, const std::string& origin) {
  // kBadRequest is the one kind reported as a request that could not be built; all others read as
  // an engine out of reach.
  const char* text = error.kind == ErrorKind::kBadRequest
                         ? "Virtualization engine request cannot be built"
                         : "Virtualization engine cannot be reached";
  return {502, envelope(text, origin, 1001)};
}

// Posts to the path made of vms, vmId and action, with the same body for every action. The callers
// test only whether the Result holds a reply and do not look at its HTTP status.
Result<HttpResponse> sendAction(EngineClient& engine, const std::string& credential,
                                const std::string& vmId, const std::string& action) {
  return engine.post({"vms", vmId, action}, credential, std::string(kActionBody));
}

Answer invalidVmId(const std::string& origin) {
  return {400, envelope("Invalid VmUUID", origin, 1001)};
}

}  // namespace

namespace {

// Integral prices are written without a fraction, as the billing service
// wrote them.
Json price(double v) {
  // 12.0 goes out as 12 and 12.5 stays 12.5. The bound lies just under 2^53 (about 9.007e15), so
  // each whole value that passes is exact and fits the cast. NaN fails the first test because it
  // never equals itself, and infinity fails the second.
  if (std::trunc(v) == v && std::fabs(v) < 9.0e15) return static_cast<int64_t>(v);
  return v;
}

Json addVMPayment(const IaaSCreateResult& r, const std::string& period) {
  Json reply;
  // p refers to a node inside reply, so all writes through it are finished before invoiceUUID and
  // the outcome are added to the objects around it.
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

}  // namespace

// Turns the outcome of placeOrder into the reply. Success and failure carry different origins,
// AddVM and ovirt-addvm. On failure plainText changes only the content type: the envelope is the
// same, but a text reply writes it as indented JSON.
Answer answerAddVm(const OrderOutcome& outcome, const std::string& period) {
  if (outcome.status == 200) return {200, addVMPayment(outcome.prices, period)};
  Json failure = envelope(outcome.message, "ovirt-addvm", 1001);
  if (outcome.plainText) return {outcome.status, std::move(failure), kPlainText};
  return {outcome.status, std::move(failure)};
}

// Sends no power action itself: it has a start task stored, and any StartTask value other than
// kFailed is answered as started. The id is checked first, so an unacceptable one never reaches
// storeStartTask.
Answer answerStartVm(OrderStore& orders, IdentifierStore& identifiers, const OrderKeys& keys,
                     const std::string& credential, const std::string& uid,
                     const std::string& vmId) {
  if (!vmIdAcceptable(vmId)) return invalidVmId("ovirt-StartVM");
  if (storeStartTask(orders, identifiers, keys, credential, uid, vmId) == StartTask::kFailed)
    return databaseFailed("ovirt-StartVM");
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

Answer answerResetVm(EngineClient& engine, OrderStore& orders, IdentifierStore& identifiers,
                     const OrderKeys& keys, const std::string& credential, const std::string& uid,
                     const std::string& vmId) {
  if (!vmIdAcceptable(vmId)) return invalidVmId("ovirt-ResetVM");
  // The start task is stored before the stop is sent. In the other order a failed store would
  // leave the VM stopped with no task to start it again; this way a 503 means that no stop was
  // sent.
  if (storeStartTask(orders, identifiers, keys, credential, uid, vmId) == StartTask::kFailed)
    return databaseFailed("ovirt-ResetVM");
  return answerPowerAction(engine, credential, vmId, "stop", "ovirt-ResetVM");
}

Answer answerSuspend(EngineClient& engine, OrderStore& store, const std::string& credential,
                     const std::string& uid, const std::string& vmId) {
  Result<HttpResponse> sent = sendAction(engine, credential, vmId, "suspend");
  if (!sent) {
    printLine("Error 1 " + sent.error().text);
    return noEngineReply(sent.error(), "ovirtSuspend");
  }
  // The body is parsed just for its error text: an unreadable one is logged, and the code still
  // goes on to markSuspended.
  std::string error;
  (void)lenient::parse(sent->body, &error);
  if (!error.empty()) printLine(error);
  // Reached only after the engine gave a reply, so a request that got none leaves the VM unmarked.
  Result<Unit> marked = store.markSuspended(vmId, uid);
  if (!marked) printLine("ovirtSuspend: " + marked.error().text);
  return {200, envelope("Done", "ovirtSuspend", 1000)};
}

Answer answerPayment(OrderStore& store, const std::string& uid, const std::string& invoiceId) {
  Result<Unit> released = store.releaseCreationTask(invoiceId, uid);
  // A payment that switched nothing on because the database failed must not
  // read as done: the customer would wait for a machine that never comes.
  if (!released) {
    printLine("ovirtPayment: " + released.error().text);
    return databaseFailed("ovirt-ovirtPayment");
  }
  return {200, envelope("Done", "ovirt-ovirtPayment", 1000)};
}

Answer answerListOrders(OrderStore& store, const std::string& uid) {
  Result<std::vector<OrderRow>> rows = store.listOrders(uid);
  if (!rows) {
    printLine("ovirtListOrders: " + rows.error().text);
    return databaseFailed("ovirt-ListOrders");
  }
  // Applied to reason and vmId alone, where an empty text becomes null; the other members go out
  // as orderEntries gives them.
  auto orNull = [](const std::string& v) { return v.empty() ? Json() : Json(v); };
  Json reply;
  reply["data"] = listOrNull(orderEntries(rows.value()), [&](const OrderEntry& e) {
    Json o;
    o["invoiceUUID"] = e.invoiceUUID;
    o["name"] = e.name;
    o["template"] = e.templ;
    o["state"] = e.state;
    o["reason"] = orNull(e.reason);
    o["vmId"] = orNull(e.vmId);
    o["ordered"] = e.ordered;
    o["updated"] = e.updated;
    return o;
  });
  appendOutcome(reply, "Done", "ovirt-ListOrders", 1000);
  return {200, reply};
}

namespace routes {
namespace {

OrderKeys orderKeys(const Services& s) { return {s.settings.OvirtURL, s.keys.cipherKey}; }

// action and origin are kept as bare pointers, which holds because the callers pass string
// literals, and those live as long as the program. The same goes for fixed.
RouteAnswer powerAction(const Services& s, const char* action, const char* origin) {
  return [&s, action, origin](const Request& req, const Caller& caller) {
    return answerPowerAction(*s.engine, caller.credential.engineCredential, req.field("VmUUID"),
                             action, origin);
  };
}

RouteAnswer fixed(const char* message, const char* origin, int code) {
  return [message, origin, code](const Request&, const Caller&) {
    return Answer{200, envelope(message, origin, code)};
  };
}

// Walks pairs of a member's address and its field name, so {&f.VmCPU, "VmCPU"} stores the field
// VmCPU in f.VmCPU. Writing std::pair on the first entry gives the list its element type, which
// the bare braces after it need. A form field without a pair here is not read from the request.
OrderForm orderForm(const Request& req) {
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
  return f;
}

}  // namespace

// This route shares its name with the uuidgen(store, resource) that answerUuidgen calls: that one
// issues the identifier, this one only makes the handler.
RouteAnswer uuidgen(const Services& s) {
  return [&s](const Request& req, const Caller&) {
    return answerUuidgen(*s.store, req.field("resource"));
  };
}

RouteAnswer addvm(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    const OrderForm f = orderForm(req);
    const Orderer orderer{caller.credential.engineCredential, caller.uid, caller.name};
    return answerAddVm(placeOrder(*s.engine, *s.billing, *s.store, *s.store, orderKeys(s),
                                  s.settings.cloudInit, orderer, f),
                       f.VmPeriod);
  };
}

RouteAnswer StartVM(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    // The store is given twice because one object serves as both the OrderStore and the
    // IdentifierStore.
    return answerStartVm(*s.store, *s.store, orderKeys(s), caller.credential.engineCredential,
                         caller.uid, req.field("VmUUID"));
  };
}

// StopVM sends the engine's shutdown, while PowerOffVM sends stop, the same action that ResetVM
// sends after its start task is stored.
RouteAnswer StopVM(const Services& s) { return powerAction(s, "shutdown", "ovirt-StopVM"); }
RouteAnswer RebootVM(const Services& s) { return powerAction(s, "reboot", "ovirt-RebootVM"); }
RouteAnswer PowerOffVM(const Services& s) { return powerAction(s, "stop", "ovirt-PowerOffVM"); }

RouteAnswer ResetVM(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerResetVm(*s.engine, *s.store, *s.store, orderKeys(s),
                         caller.credential.engineCredential, caller.uid, req.field("VmUUID"));
  };
}

RouteAnswer AddNIC(const Services&) { return fixed("Done", "ovirt-AddNIC", 1000); }
RouteAnswer AddDisk(const Services&) { return fixed("Done", "ovirt-AddDisk", 1000); }
RouteAnswer EditVM(const Services&) { return fixed("Done", "ovirt-EditVM", 1000); }
RouteAnswer ResetPassword(const Services&) {
  return fixed("not implemented", "ovirt-ResetPassword", 1003);
}

RouteAnswer ovirtPayment(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerPayment(*s.store, caller.uid, req.field("invoiceUuid"));
  };
}

RouteAnswer ovirtSuspend(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerSuspend(*s.engine, *s.store, caller.credential.engineCredential, caller.uid,
                         req.field("VmUUID"));
  };
}

// No field of the request is read: the list depends on caller.uid alone.
RouteAnswer listOrders(const Services& s) {
  return
      [&s](const Request&, const Caller& caller) { return answerListOrders(*s.store, caller.uid); };
}

}  // namespace routes
}  // namespace quillon
