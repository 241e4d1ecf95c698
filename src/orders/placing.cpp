// An order the engine would refuse is refused here, before the billing
// service invoices it: once invoiced and paid, a refusal could only be
// recorded, not undone. The three engine lookups run side by side; the
// name search cannot wait for the engine user id (it is part of the full
// name), so it asks for every VM of the chosen name behind any owner prefix
// and the full name is compared once the id is known.
#include "orders/placing.h"

#include "auth/cipher.h"
#include "base/log.h"
#include "base/work_pool.h"
#include "engine/engine_client.h"
#include "engine/lookups.h"
#include "orders/identifiers.h"
#include "store/store.h"

namespace quillon {
namespace {

constexpr const char* kDatabaseFailure = "Error on connecting db for save add vm result";

OrderOutcome refused(const char* message) { return {400, message, true, {}}; }

OrderOutcome engineCannotSay(const char* message) { return {502, message, false, {}}; }

// What the engine and the database say about an order before it is
// invoiced: a database that cannot keep the order must not leave an
// invoice behind either.
struct Checks {
  std::string customer;  // engine user id; "" when it could not be learned
  Result<Decoded<templateList>> templates = makeError(ErrorKind::kInternal, "not asked");
  Result<Decoded<listVMs>> sameName = makeError(ErrorKind::kInternal, "not asked");
  Result<Unit> database = makeError(ErrorKind::kInternal, "not asked");
};

Checks check(EngineClient& engine, DatabaseState& database, const std::string& credential,
             const std::string& VmName) {
  Checks c;
  WorkPool pool(4);
  pool.forEach(4, [&](size_t i) {
    if (i == 0)
      c.customer = engineUserId(engine, credential);
    else if (i == 1)
      c.templates = engine.templates(credential);
    else if (i == 2)
      c.sameName = engine.vmsNamed("*" + orderVmName("", VmName), credential);
    else
      c.database = database.ping();
  });
  return c;
}

bool readable(const Result<Decoded<listVMs>>& r) { return r.ok() && r->decoded; }

}  // namespace

bool vmNameAllowed(const std::string& VmName) {
  for (char c : VmName) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

OrderOutcome placeOrder(EngineClient& engine, BillingClient& billing, OrderStore& orders,
                        DatabaseState& database, const OrderKeys& keys,
                        const CloudInitSettings& cloudInit, const Orderer& orderer,
                        const OrderForm& form) {
  if (!vmNameAllowed(form.VmName)) return refused("VM name not allowed");

  Checks view = check(engine, database, orderer.credential, form.VmName);
  if (view.customer.empty())
    return engineCannotSay("Customer could not be identified at the engine");
  if (!view.database) {
    printLine("Error in addVM:  " + view.database.error().text);
    return refused(kDatabaseFailure);
  }
  if (!view.templates || !view.templates->decoded) {
    printLine("addVM: template list: " +
              (view.templates ? view.templates->error : view.templates.error().text));
    return engineCannotSay("Templates could not be read at the engine");
  }
  if (!readable(view.sameName)) {
    printLine("addVM: VM name search: " +
              (view.sameName ? view.sameName->error : view.sameName.error().text));
    return engineCannotSay("VMs could not be read at the engine");
  }
  bool known = false;
  for (const std::string& name : view.templates->doc.names) known = known || name == form.VmTempl;
  if (!known) return refused("Unknown template");
  const std::string vmName = orderVmName(view.customer, form.VmName);
  for (const Vm& vm : view.sameName->doc.vm)
    if (vm.name == vmName) return refused("VM name already in use");

  IaaSCreate order{view.customer, form.VmPeriod, form.VmCPU,
                   form.VmMem,    form.VmDisk,   form.VmNIC,
                   form.extraBW,  false,         couponValue(form.coupon)};
  Result<CreateResponse> invoiced = billing.createInvoice(order);
  IaaSCreateResult prices = invoiced ? resultsOf(invoiced.value()) : IaaSCreateResult{};
  if (prices.InvoiceID.size() < 5) return refused("Error on Invoice Calculation");
  const std::string& invoiceId = prices.InvoiceID;

  const std::string sealedCredential = encrypt(keys.cipherKey, orderer.credential);
  PlacedOrder placed;
  placed.creationResource = "APIGW-Ovirt-addVMTask";
  placed.initResource = "APIGW-Ovirt-CloudInit";
  placed.creation = orderTask(writeAddVMRequest(keys.ovirtURL, vmName, form, sealedCredential),
                              "VM Creation for " + orderer.name, invoiceId, 0);
  if (logEnabled(LogLevel::kDebug))
    debugLine("NewVM: " + compactJson(Json::parse(placed.creation.apiCall, nullptr, false)));
  placed.order = {invoiceId, orderer.uid, view.customer, vmName, orderDetails(form)};
  placed.initialization = orderTask(
      writeStartRequest(keys.ovirtURL, invoiceId,
                        encrypt(keys.cipherKey, cloudInitBody(form, cloudInit)), sealedCredential),
      "VM Initialization", invoiceId, 1);
  Result<Unit> stored = orders.storeOrder(placed);
  if (!stored) {
    printLine("Error in addVM:  order of invoice " + invoiceId +
              " not stored: " + stored.error().text);
    return refused(kDatabaseFailure);
  }
  return {200, "", false, prices};
}

}  // namespace quillon
