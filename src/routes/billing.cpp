// The billing routes: the caller's invoices, one invoice, and the price quote.
// The customer id comes from the engine before any billing call, so a
// refused credential never lists, shows or prices for the empty id (which
// would match invoices that carry no customer at all).
#include "routes/billing.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "base/lenient.h"
#include "billing/billing_client.h"
#include "billing/date_time.h"
#include "engine/lookups.h"

namespace quillon {
namespace {

// Each origin names its route in the replies, failures included, so a client can tell which call
// answered.
constexpr const char* kListOrigin = "Billing-listInvoices";
constexpr const char* kShowOrigin = "Billing-ShowInvoice";
constexpr const char* kPriceOrigin = "PriceCalc";

// One row of the list reply, cut down from a full Invoice by answerBillingList. The field names
// are also the JSON member names that toJson writes.
struct InvoiceEntry {
  double sum = 0;
  bool paidstate = false;
  DateTime duedate;
  int64_t remaineddays = 0;
  std::string invoiceUUID;
};

struct InvoiceListsResponse {
  std::vector<InvoiceEntry> data;
  std::string message;
  std::string origin;
  int code = 0;
};

struct InvoiceResponse {
  Invoice data;
  std::string message;
  std::string origin;
  int code = 0;
};

// Here message is an object and TotalPrice a text, so the sum leaves as a JSON string and not as a
// number.
struct PriceCalculator {
  struct Message {
    std::string TotalPrice;
  };
  Message message;
  std::string origin;
  int code = 0;
};

Json toJson(const InvoiceEntry& e) {
  Json j;
  j["sum"] = e.sum;
  j["paidstate"] = e.paidstate;
  j["duedate"] = writeRfc3339(e.duedate);
  j["remaineddays"] = e.remaineddays;
  j["invoiceUUID"] = e.invoiceUUID;
  return j;
}

Json toJson(const Invoice& i) {
  Json j;
  j["createdAt"] = writeRfc3339(i.createdAt);
  j["updatedAt"] = writeRfc3339(i.updatedAt);
  j["id"] = i.id;
  j["uuid"] = i.uuid;
  j["customerId"] = i.customerId;
  j["plan"] = i.plan;
  j["durationDay"] = i.durationDay;
  j["vcoreQuantity"] = i.vcoreQuantity;
  j["vcoreCost"] = i.vcoreCost;
  j["ramQuantity"] = i.ramQuantity;
  j["ramCost"] = i.ramCost;
  j["storageQuantity"] = i.storageQuantity;
  j["storageCost"] = i.storageCost;
  j["extraIpCount"] = i.extraIpCount;
  j["extraIpCost"] = i.extraIpCost;
  j["extraBwQuantity"] = i.extraBwQuantity;
  j["extraBwCost"] = i.extraBwCost;
  j["sum"] = i.sum;
  return j;
}

// An empty vector goes out as null and not as [], through listOrNull; data is set ahead of the
// outcome members.
Json toJson(const InvoiceListsResponse& r) {
  Json j;
  j["data"] = listOrNull(r.data, [](const InvoiceEntry& e) { return toJson(e); });
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const InvoiceResponse& r) {
  Json j;
  j["data"] = toJson(r.data);
  appendOutcome(j, r.message, r.origin, r.code);
  return j;
}

Json toJson(const PriceCalculator& r) {
  Json message;
  message["TotalPrice"] = r.message.TotalPrice;
  Json j;
  appendOutcome(j, std::move(message), r.origin, r.code);
  return j;
}

Answer badGateway(const std::string& message, const char* origin) {
  return {502, envelope(message, origin, 1001)};
}

Answer customerUnknown(const char* origin) {
  return badGateway("Customer could not be identified at the engine", origin);
}

// Only kBadReply means that something came back but could not be read; every other kind of error
// is reported as unreachable.
Answer billingFailed(const Error& error, const char* origin) {
  return badGateway(error.kind == ErrorKind::kBadReply ? "Unreadable billing service reply"
                                                       : "Billing service unreachable",
                    origin);
}

}  // namespace

// Converting a double outside the int64_t range is undefined behaviour in C++, so NaN and both
// ends are settled before the cast. 1999.75 gives 1999 and -0.5 gives 0.
int64_t wholePrice(double sum) {
  if (std::isnan(sum)) return 0;
  // 2^63 is exact as a double, while the largest int64_t, 2^63 - 1, is not. The top test therefore
  // catches 2^63 itself with >=, and the bottom test uses < because -2^63 still fits.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  if (sum >= kTop) return std::numeric_limits<int64_t>::max();
  if (sum < -kTop) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(sum));
}

Answer answerBillingList(EngineClient& engine, BillingClient& billing,
                         const std::string& credential, int64_t nowSeconds) {
  std::string customerId = engineUserId(engine, credential);
  if (customerId.empty()) return customerUnknown(kListOrigin);
  auto invoices = billing.listInvoices(customerId);
  if (!invoices) return billingFailed(invoices.error(), kListOrigin);

  InvoiceListsResponse r;
  for (const Invoice& i : invoices.value()) {
    InvoiceEntry e;
    e.sum = i.sum;
    e.paidstate = false;
    e.duedate = i.createdAt;
    // Worked out from the creation time and the one nowSeconds given for the whole list, so all
    // entries share one clock reading and a test can fix it.
    e.remaineddays = remainingDays(i.createdAt.seconds, nowSeconds);
    e.invoiceUUID = i.uuid;
    r.data.push_back(std::move(e));
  }
  r.message = "Done";
  r.origin = kListOrigin;
  r.code = 1000;
  return {200, toJson(r)};
}

Answer answerBillingShow(EngineClient& engine, BillingClient& billing,
                         const std::string& credential, const std::string& invoiceId) {
  std::string customerId = engineUserId(engine, credential);
  if (customerId.empty()) return customerUnknown(kShowOrigin);
  auto invoice = billing.showInvoice(invoiceId);
  if (!invoice) return billingFailed(invoice.error(), kShowOrigin);
  // The owner is known only once the invoice has been fetched, so the check comes after the
  // billing call and before any of the invoice is put into a reply. customerId is not empty here,
  // so an invoice without a customer cannot match.
  if (invoice->customerId != customerId)
    return {403, envelope("Unauthorized Access", kShowOrigin, 1001)};

  InvoiceResponse r;
  r.data = std::move(invoice.value());
  r.message = "Done";
  r.origin = kShowOrigin;
  r.code = 1000;
  return {200, toJson(r)};
}

Answer answerPriceCalc(EngineClient& engine, BillingClient& billing, const std::string& credential,
                       const PriceForm& form) {
  // The coupon alone is turned into a number here; the other figures go into the order as the
  // form's text.
  int64_t coupon = lenient::parseInt(form.coupon);
  std::string customerId = engineUserId(engine, credential);
  if (customerId.empty()) return customerUnknown(kPriceOrigin);
  IaaSCreate order;
  order.UserUUID = customerId;
  order.period = form.period;
  order.CPU = form.cpu;
  order.memory = form.mem;
  order.storageVolume = form.hdd;
  order.extraIP = form.VmNIC;
  order.extraBW = form.extraBW;
  order.isTransient = false;
  order.coupon = coupon;
  // The quote is the sum of an invoice created for it, so this is a write at the billing service
  // and not a plain lookup.
  auto created = billing.createInvoice(order);
  if (!created) return billingFailed(created.error(), kPriceOrigin);

  PriceCalculator r;
  r.message.TotalPrice = std::to_string(wholePrice(resultsOf(created.value()).sum));
  r.origin = kPriceOrigin;
  r.code = 1000;
  return {200, toJson(r)};
}

// The lambda keeps a reference to s, so the Services object must outlive the route. The clock is
// read at each request, not when the route is made.
RouteAnswer routes::list(const Services& s) {
  return [&s](const Request&, const Caller& caller) {
    return answerBillingList(*s.engine, *s.billing, caller.credential.engineCredential,
                             static_cast<int64_t>(std::time(nullptr)));
  };
}

RouteAnswer routes::Show(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerBillingShow(*s.engine, *s.billing, caller.credential.engineCredential,
                             req.field("InvoiceUUID"));
  };
}

RouteAnswer routes::PriceCalc(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    // The values fill PriceForm by position, and all seven are strings: a changed order here or in
    // the struct would still compile and would price the wrong figures.
    PriceForm form{req.field("cpu"),    req.field("mem"),   req.field("hdd"),
                   req.field("period"), req.field("VmNIC"), req.field("extraBW"),
                   req.field("coupon")};
    return answerPriceCalc(*s.engine, *s.billing, caller.credential.engineCredential, form);
  };
}

}  // namespace quillon
