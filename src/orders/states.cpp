// The states are derived, never stored: the service row and the tasks
// already say everything, and a second record could disagree with them.
#include "orders/states.h"

#include <ctime>

#include "orders/documents.h"

namespace quillon {

std::string orderState(const OrderRow& r) {
  if (r.active == "-4") return "refused";
  if (r.active == "-2") return "suspended";
  if (r.active == "-1") {
    if (r.creationTask == "1") return "paid";
    if (r.creationTask == "2") return "creating";
    return "awaiting payment";
  }
  return r.bringUp == "1" || r.bringUp == "2" ? "created" : "running";
}

std::string rfc3339Utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof(out), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

namespace {

// The ordered template from the details. They are written compactly by
// orderDetails, so the entry is found as text and only its value parsed;
// details in any other shape are read whole.
std::string orderedTemplate(const std::string& details) {
  static const std::string kEntry = R"({"name":"Template","value":)";
  size_t at = details.find(kEntry);
  if (at != std::string::npos) {
    size_t start = at + kEntry.size();
    size_t end = details.find(R"(","type":)", start);
    if (end != std::string::npos) {
      Json value = Json::parse(details.begin() + static_cast<long>(start),
                               details.begin() + static_cast<long>(end) + 1, nullptr, false);
      if (value.is_string()) return value.get<std::string>();
    }
  }
  return detailValue(readOrderDetails(details), "Template");
}

}  // namespace

std::vector<OrderEntry> orderEntries(const std::vector<OrderRow>& rows) {
  std::vector<OrderEntry> out;
  out.reserve(rows.size());
  for (const OrderRow& r : rows) {
    OrderEntry e;
    e.invoiceUUID = r.invoiceId;
    e.name = withoutOwnerPrefix(r.objectName, r.customerId);
    e.templ = orderedTemplate(r.details);
    e.state = orderState(r);
    if (e.state == "refused") e.reason = r.reason;
    if (r.uuid != r.invoiceId) e.vmId = r.uuid;
    e.ordered = rfc3339Utc(r.ordered);
    e.updated = rfc3339Utc(r.updated);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quillon
