// The billing documents both ways: the creation body we write and the
// invoice records we read. Kept apart from the HTTP exchange so that both
// can be checked without a server.
#include "billing/billing_client.h"

#include <cstdint>

#include "base/json.h"

namespace quillon {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

std::string decimal(int64_t v) { return std::to_string(v); }

DateTime dateTime(const lenient::Doc& obj, const char* name, std::string* problems) {
  const lenient::Doc& v = lenient::at(obj, name);
  if (v.is_null()) return {};
  auto t = parseRfc3339(lenient::text(v));
  if (t) return *t;
  if (problems) {
    if (!problems->empty()) *problems += "; ";
    *problems += std::string(name) + " is not an RFC 3339 date-time: " + v.dump();
  }
  return {};
}

void decodeInto(Invoice& out, const lenient::Doc& doc, std::string* problems) {
  using lenient::at;
  using lenient::integer;
  using lenient::number;
  out.createdAt = dateTime(doc, "createdAt", problems);
  out.updatedAt = dateTime(doc, "updatedAt", problems);
  out.id = integer(at(doc, "id"));
  out.uuid = lenient::text(doc, "uuid");
  out.customerId = lenient::text(doc, "customerId");
  out.plan = lenient::text(doc, "plan");
  out.durationDay = integer(at(doc, "durationDay"));
  out.vcoreQuantity = integer(at(doc, "vcoreQuantity"));
  out.vcoreCost = number(at(doc, "vcoreCost"));
  out.ramQuantity = integer(at(doc, "ramQuantity"));
  out.ramCost = number(at(doc, "ramCost"));
  out.storageQuantity = integer(at(doc, "storageQuantity"));
  out.storageCost = number(at(doc, "storageCost"));
  out.extraIpCount = integer(at(doc, "extraIpCount"));
  out.extraIpCost = number(at(doc, "extraIpCost"));
  out.extraBwQuantity = integer(at(doc, "extraBwQuantity"));
  out.extraBwCost = number(at(doc, "extraBwCost"));
  out.sum = number(at(doc, "sum"));
}

}  // namespace

IaaSCreateResult resultsOf(const CreateResponse& reply) {
  IaaSCreateResult r;
  r.CPUPrice = reply.vcoreCost;
  r.memPrice = reply.ramCost;
  r.StoragePrice = reply.storageCost;
  r.IPPrice = reply.extraIpCost;
  r.extraBWPrice = reply.extraBwCost;
  r.sum = reply.sum;
  r.sumRaw = reply.SumRaw;
  r.InvoiceID = reply.uuid;
  return r;
}

std::string createInvoiceBody(const IaaSCreate& order) {
  int64_t days = 0;
  if (__builtin_mul_overflow(lenient::parseInt(order.period), int64_t{30}, &days)) days = 0;
  Json body;
  body["customerId"] = order.UserUUID;
  body["durationDay"] = decimal(days);
  body["vCoreCount"] = decimal(lenient::parseInt(order.CPU));
  body["ramVolume"] = decimal(lenient::parseInt(order.memory) / kGiB);
  body["storageVolume"] = decimal(lenient::parseInt(order.storageVolume) / kGiB);
  body["extraIPCount"] = decimal(lenient::parseInt(order.extraIP));
  body["extraBW"] = decimal(lenient::parseInt(order.extraBW));
  body["isTransient"] = order.isTransient ? "true" : "false";
  body["coupon"] = decimal(order.coupon);
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Invoice decodeInvoice(const lenient::Doc& doc, std::string* problems) {
  Invoice out;
  decodeInto(out, doc, problems);
  return out;
}

CreateResponse decodeCreateResponse(const lenient::Doc& doc, std::string* problems) {
  CreateResponse out;
  decodeInto(out, doc, problems);
  out.SumRaw = lenient::number(lenient::at(doc, "SumRaw"));
  return out;
}

std::vector<Invoice> decodeInvoiceLists(const lenient::Doc& doc, std::string* problems) {
  std::vector<Invoice> out;
  for (const auto& entry : lenient::list(lenient::path(doc, {"_embedded", "iaaSInvoices"})))
    out.push_back(decodeInvoice(entry, problems));
  return out;
}

}  // namespace quillon
