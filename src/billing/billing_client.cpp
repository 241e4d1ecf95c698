// The billing documents both ways: the creation body we write and the
// invoice records we read. Kept apart from the HTTP exchange so that both
// can be checked without a server.
#include "billing/billing_client.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/json.h"

namespace quillon {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

std::string decimal(int64_t v) { return std::to_string(v); }

// Appends to what is already there, parted by "; ", so one string gathers the problems of a whole
// document. A null `problems` drops them, and decoding goes on the same way.
void note(std::string* problems, const std::string& problem) {
  if (!problems) return;
  if (!problems->empty()) *problems += "; ";
  *problems += problem;
}

// An absent or null member gives the zero time without a note; only a value that is present and
// does not parse is reported, with its JSON text.
DateTime dateTime(const lenient::Doc& obj, const char* name, std::string* problems) {
  const lenient::Doc& v = lenient::at(obj, name);
  if (v.is_null()) return {};
  auto t = parseRfc3339(lenient::text(v));
  if (t) return *t;
  note(problems, std::string(name) + " is not an RFC 3339 date-time: " + v.dump());
  return {};
}

// A member that is there but cannot be read as its kind is the service's
// decoding error: it reads as zero or "" and is named in `problems`.
// Numbers written as text are read, as everywhere in the lenient reader.
bool integerText(const std::string& s) {
  std::string_view d = s;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) d.remove_prefix(1);
  // A zero from parseInt is accepted only when the digits themselves are all zeros. So "-00"
  // passes as a true zero, while a digit string with another digit in it that parseInt still turns
  // into 0 is reported as unreadable.
  return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos &&
         (lenient::parseInt(s) != 0 || d.find_first_not_of('0') == std::string_view::npos);
}

// "nan" and "inf" are no amounts: written back they would be null.
bool numberText(const std::string& s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars stops at the first character it cannot use, so the end pointer is compared as well:
  // "12.5 EUR" parses as 12.5 but is rejected for the rest.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(d);
}

// The test only decides whether a problem is noted; the value returned comes from lenient::integer
// in either case. A JSON number written with a fraction, such as 3.0, is held as floating point
// and is noted too.
int64_t integerMember(const lenient::Doc& obj, const char* name, std::string* problems) {
  const lenient::Doc& v = lenient::at(obj, name);
  if (!v.is_null() && !v.is_number_integer() &&
      !(v.is_string() && integerText(v.get_ref<const std::string&>())))
    note(problems, std::string(name) + " is not an integer: " + v.dump());
  return lenient::integer(v);
}

double numberMember(const lenient::Doc& obj, const char* name, std::string* problems) {
  const lenient::Doc& v = lenient::at(obj, name);
  if (!v.is_null() && !v.is_number() &&
      !(v.is_string() && numberText(v.get_ref<const std::string&>())))
    note(problems, std::string(name) + " is not a number: " + v.dump());
  double d = lenient::number(v);
  // The reader's result is checked again here, so that no NaN or infinity reaches a cost or sum
  // even when the problem was merely noted.
  return std::isfinite(d) ? d : 0;
}

std::string textMember(const lenient::Doc& obj, const char* name, std::string* problems) {
  const lenient::Doc& v = lenient::at(obj, name);
  if (!v.is_null() && !v.is_string())
    note(problems, std::string(name) + " is not text: " + v.dump());
  return lenient::text(v);
}

// Fills the part that invoices and creation replies share; a CreateResponse is passed as its
// Invoice base. A document that is no object is noted once and decoding carries on, leaving the
// members at their zero values. Problems appear in the order the members are read.
void decodeInto(Invoice& out, const lenient::Doc& doc, std::string* problems) {
  if (!doc.is_object()) note(problems, "an invoice is not an object: " + doc.dump());
  out.createdAt = dateTime(doc, "createdAt", problems);
  out.updatedAt = dateTime(doc, "updatedAt", problems);
  out.id = integerMember(doc, "id", problems);
  out.uuid = textMember(doc, "uuid", problems);
  out.customerId = textMember(doc, "customerId", problems);
  out.plan = textMember(doc, "plan", problems);
  out.durationDay = integerMember(doc, "durationDay", problems);
  out.vcoreQuantity = integerMember(doc, "vcoreQuantity", problems);
  out.vcoreCost = numberMember(doc, "vcoreCost", problems);
  out.ramQuantity = integerMember(doc, "ramQuantity", problems);
  out.ramCost = numberMember(doc, "ramCost", problems);
  out.storageQuantity = integerMember(doc, "storageQuantity", problems);
  out.storageCost = numberMember(doc, "storageCost", problems);
  out.extraIpCount = integerMember(doc, "extraIpCount", problems);
  out.extraIpCost = numberMember(doc, "extraIpCost", problems);
  out.extraBwQuantity = integerMember(doc, "extraBwQuantity", problems);
  out.extraBwCost = numberMember(doc, "extraBwCost", problems);
  out.sum = numberMember(doc, "sum", problems);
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
  // The order reply's invoice id is the uuid, which is used throughout the system, not the
  // service's numeric id.
  r.InvoiceID = reply.uuid;
  return r;
}

std::string createInvoiceBody(const IaaSCreate& order) {
  int64_t days = 0;
  // A month counts as 30 days, so period "3" gives 90. On overflow the builtin leaves the wrapped
  // product in `days`, hence the reset to 0; that happens for periods above 307445734561825860.
  if (__builtin_mul_overflow(lenient::parseInt(order.period), int64_t{30}, &days)) days = 0;
  Json body;
  body["customerId"] = order.UserUUID;
  body["durationDay"] = decimal(days);
  body["vCoreCount"] = decimal(lenient::parseInt(order.CPU));
  // Integer division drops any part of a GiB: 5368709120 bytes become "5", 1610612736 (1.5 GiB)
  // become "1", and less than one GiB becomes "0".
  body["ramVolume"] = decimal(lenient::parseInt(order.memory) / kGiB);
  body["storageVolume"] = decimal(lenient::parseInt(order.storageVolume) / kGiB);
  body["extraIPCount"] = decimal(lenient::parseInt(order.extraIP));
  body["extraBW"] = decimal(lenient::parseInt(order.extraBW));
  body["isTransient"] = order.isTransient ? "true" : "false";
  body["coupon"] = decimal(order.coupon);
  // Compact output with UTF-8 left unescaped. The replace handler puts U+FFFD in place of invalid
  // UTF-8, for instance in the customer id; the default handler would throw.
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
  // SumRaw is not part of Invoice, so the shared decoding does not read it.
  out.SumRaw = numberMember(doc, "SumRaw", problems);
  return out;
}

std::vector<Invoice> decodeInvoiceLists(const lenient::Doc& doc, std::string* problems) {
  std::vector<Invoice> out;
  // Each entry yields one record, so a malformed entry stays in the list as a zero record instead
  // of being dropped. The problems of all entries run together in the one string, without the
  // entry's position.
  for (const auto& entry : lenient::list(lenient::path(doc, {"_embedded", "iaaSInvoices"})))
    out.push_back(decodeInvoice(entry, problems));
  return out;
}

}  // namespace quillon
