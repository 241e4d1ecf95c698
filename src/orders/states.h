// An order's states as the customer sees them, read from its service row
// and its two tasks.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace quillon {

// One of "awaiting payment" (row -1, creation task off), "paid" (creation
// task on, not sent), "creating" (sent or about to be), "created" (row
// carries the VM id, bring-up pending), "running" (bring-up done),
// "refused" (row -4) or "suspended" (row -2).
std::string orderState(const OrderRow& row);

// One entry of the customer's order list.
struct OrderEntry {
  std::string invoiceUUID;
  std::string name;     // the VM name without the owner prefix
  std::string templ;    // the ordered template
  std::string state;    // orderState()
  std::string reason;   // a refusal's reason; "" otherwise
  std::string vmId;     // the engine's VM id; "" until created
  std::string ordered;  // RFC 3339, UTC
  std::string updated;  // RFC 3339, UTC
};

std::vector<OrderEntry> orderEntries(const std::vector<OrderRow>& rows);

// Seconds since 1970 as "YYYY-MM-DDThh:mm:ssZ".
std::string rfc3339Utc(int64_t seconds);

}  // namespace quillon
