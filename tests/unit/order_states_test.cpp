// An order's state and list entry from its stored rows: every state, and
// the ordered template read back whatever it holds.
#include <gtest/gtest.h>

#include "orders/documents.h"
#include "orders/states.h"

namespace {

using namespace quillon;

// Fills OrderRow by hand, as if read from the store, and checks what orderState and orderEntries
// make of it. The first test goes through combinations of the three status columns; the second
// builds name and details with the same functions that write them for an order, so that writer and
// reader are tested against each other.
TEST(OrderStates, EachRowAndTaskCombinationHasItsState) {
  // With active "-1" the creation task decides, with "1" the bring-up does. An empty column counts
  // like "0".
  struct Case {
    const char* active;
    const char* creationTask;
    const char* bringUp;
    const char* state;
  } cases[] = {
      {"-1", "0", "0", "awaiting payment"},
      {"-1", "", "", "awaiting payment"},
      {"-1", "1", "0", "paid"},
      {"-1", "2", "0", "creating"},
      {"1", "0", "1", "created"},
      {"1", "0", "2", "created"},
      {"1", "0", "0", "running"},
      {"1", "", "", "running"},
      {"-4", "0", "0", "refused"},
      {"-2", "0", "0", "suspended"},
  };
  for (const Case& c : cases) {
    OrderRow r;
    r.active = c.active;
    r.creationTask = c.creationTask;
    r.bringUp = c.bringUp;
    EXPECT_EQ(orderState(r), c.state) << c.active << "/" << c.creationTask << "/" << c.bringUp;
  }
}

TEST(OrderStates, EntriesCarryTheChosenNameTemplateAndUtcTimes) {
  // The second template contains a piece of the details' own JSON, which would mislead a plain
  // text search; the others try a two-byte UTF-8 character and an empty name.
  for (const std::string& templ :
       {std::string("CloudDebian12"), std::string("a \"b\" \\ \",\"type\":"),
        std::string("caf\xc3\xa9"), std::string()}) {
    SCOPED_TRACE(templ);
    OrderForm f;
    f.VmTempl = templ;
    OrderRow r;
    // A uuid equal to the invoice id means that there is no machine yet, so vmId must come out
    // empty.
    r.invoiceId = r.uuid = "inv-1";
    r.active = "-4";
    r.customerId = "cust";
    r.objectName = orderVmName("cust", "web");
    r.details = orderDetails(f);
    r.reason = "Operation Failed: no";
    r.ordered = 0;
    // 20807 whole days and 76508 seconds after the epoch, which is 21:15:08 UTC.
    r.updated = 1797801308;
    OrderEntry e = orderEntries({r}).at(0);
    EXPECT_EQ(e.templ, templ);
    EXPECT_EQ(e.name, "web");
    EXPECT_EQ(e.reason, "Operation Failed: no");
    EXPECT_EQ(e.vmId, "");
    EXPECT_EQ(e.ordered, "1970-01-01T00:00:00Z");
    EXPECT_EQ(e.updated, "2026-12-20T21:15:08Z");
  }
  // Details in another layout are read whole; a reason shows only on a refusal.
  OrderRow r;
  r.invoiceId = "inv-2";
  r.uuid = "vm-2";
  r.active = "1";
  // The keys stand in another order than orderDetails writes them, so the template has to be found
  // by key and not by position.
  r.details = R"([{"value":"1","name":"Period"},{"type":"string","name":"Template","value":"T1"}])";
  r.reason = "left over";
  OrderEntry e = orderEntries({r}).at(0);
  EXPECT_EQ(e.vmId, "vm-2");
  EXPECT_EQ(e.reason, "");
  EXPECT_EQ(e.templ, "T1");
}

}  // namespace
