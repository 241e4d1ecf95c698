// The VM inventory, metrics, template and dashboard replies, built against
// an in-memory engine and store: naming, sizes, the order's values, the
// totals and every error reply.
#include <gtest/gtest.h>

#include "routes/dashboard.h"
#include "routes/vms.h"
#include "store/store.h"
#include "support/engine_fake.h"

using namespace quillon;
using namespace enginetest;

namespace {

// Calls the VM, template and dashboard answer functions directly and compares status and body,
// often as serialised text so that key order and value types count too. Requests go through an
// EngineClient over FakeHttp, while order and invoice data come from FakeStore. A test fills both
// in a World first, because a target without a canned reply gives an empty 404. Later answers for
// the same target replace earlier ones, which several tests use to change a VM or a reply halfway
// through.
const std::string kUser = "Basic amRvZUBJUEE6UGFzc3cwcmQh";
// World reports this as the authenticated user's id. Names that start with it and "-_-" belong to
// this user and are shown without that prefix.
const std::string kOwner = "9805366c-dc6a-4bc3-9852-94f496fc4d0b";

// The statements these routes use: the machine's order details, the
// service rows and the invoice counts.
class FakeStore : public ServiceStore, public InvoiceStore {
 public:
  // One order row: the machine's id, the customer's uid and the order's details as JSON text.
  struct Details {
    std::string machine, uid, details;
  };
  std::vector<Details> orders;
  // Held as Result, so a test can assign either data or an Error to make that one statement fail.
  Result<std::vector<ServiceRow>> rows = std::vector<ServiceRow>{};
  Result<int64_t> paid = int64_t{0}, invoices = int64_t{0};
  std::string countedFor;  // customer id of the last count
  // Affects orderDetails() alone; the other statements fail through their own Result fields.
  bool databaseDown = false;

  // Both machine and uid must match. With several matching rows the last one wins, and without a
  // match the result is an empty optional, which is not an error.
  Result<std::optional<std::string>> orderDetails(const std::string& vmId,
                                                  const std::string& uid) override {
    if (databaseDown) return makeError(ErrorKind::kDatabase, "down");
    std::optional<std::string> found;
    for (const auto& o : orders)
      if (o.machine == vmId && o.uid == uid) found = o.details;
    return found;
  }
  // Gives the same rows for whatever uid is passed.
  Result<std::vector<ServiceRow>> listServices(const std::string&) override { return rows; }
  Result<int64_t> countPaidInvoices(const std::string& customerId) override {
    countedFor = customerId;
    return paid;
  }
  Result<int64_t> countInvoices(const std::string&) override { return invoices; }
};

struct World {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<EngineClient> engine = engineOver(http);
  FakeStore store;

  // The empty target is the API root itself, where the caller's own id is read. The prefix check
  // and the paid invoice count depend on it.
  World() { http->answer("", 200, R"({"authenticated_user":{"id":")" + kOwner + R"("}})"); }

  // `extra` is pasted in as raw JSON and needs its own leading comma, as in
  // ,"memory":"4294967296". A second call with the same id replaces the whole reply, including any
  // earlier extra fields.
  void vm(const std::string& id, const std::string& name, const std::string& extra = "") {
    http->answer("/vms/" + id, 200,
                 R"({"name":")" + name + R"(","id":")" + id + R"(","status":"up")" + extra + "}");
  }
};

// Ids follow the position in the list: vm0, vm1 and so on. Names go in unescaped, so they must not
// hold quotes or backslashes.
std::string vmList(const std::vector<std::string>& names) {
  std::string out = R"({"vm":[)";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += R"({"name":")" + names[i] + R"(","id":"vm)" + std::to_string(i) + R"("})";
  }
  return out + "]}";
}

}  // namespace

TEST(ListVM, NamesLoseTheirOwnerPrefixOnlyWhenTheyCarryIt) {
  World w;
  const std::string outside = "backup-appliance-for-the-finance-department";  // 43 bytes
  const std::string otherOwner = "3c1f2a5e-7d4b-4e0a-9f6c-2b8d1e4a7c90-_-shop";
  // The prefix is 36 + 3 = 39 bytes. The 43-byte name and the other owner's name are both long
  // enough to be cut by length alone, yet must stay whole. The bare prefix leaves an empty name,
  // and a prefix short of its last dash is kept.
  w.http->answer(
      "/vms", 200,
      vmList({"web1", kOwner + "-_-web01", outside, otherOwner, kOwner + "-_-", kOwner + "-_"}));
  Answer a = answerListVms(*w.engine, kUser);
  ASSERT_EQ(a.status, 200);
  std::vector<std::string> names, ids;
  for (const auto& vm : a.body["vm"]) {
    names.push_back(vm["name"]);
    ids.push_back(vm["id"]);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"web1", "web01", outside, otherOwner, "", kOwner + "-_"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"vm0", "vm1", "vm2", "vm3", "vm4", "vm5"}));
  EXPECT_EQ(a.body["message"], "Done");
  EXPECT_EQ(a.body["origin"], "ListVMs");
  EXPECT_EQ(a.body["code"], 1000);
}

// Forty VMs each get their own NIC, attachment and disk replies with the VM's id in the values, so
// an answer attached to the wrong entry or out of order shows up at once.
TEST(ListVM, EntriesCarryTheEngineValuesAndTheirOwnLookupsInOrder) {
  World w;
  std::string list = R"({"vm":[)";
  for (int i = 0; i < 40; ++i) {
    std::string id = "vm" + std::to_string(i);
    if (i) list += ",";
    list += R"({"name":"n)" + std::to_string(i) + R"(","id":")" + id +
            R"(","fqdn":"f","start_time":17,"status":"up","description":"d","comment":"c",
               "cpu":{"topology":{"cores":"2","sockets":"1","threads":"4"}},
               "memory":"4294967296","creation_time":18})";
    w.http->answer("/vms/" + id + "/nics?follow=reported_devices", 200,
                   R"({"nic":[{"mac":{"address":"mac-)" + id + R"("}}]})");
    w.http->answer("/vms/" + id + "/diskattachments", 200,
                   R"({"disk_attachment":[{"disk":{"id":"a-)" + id + R"("}},
                                          {"disk":{"id":"b-)" +
                       id + R"("}}]})");
    // Disk a has no actual size and disk b no provisioned size; the missing one must come out as
    // an empty string.
    w.http->answer("/disks/a-" + id, 200, R"({"alias":"a-)" + id + R"(","provisioned_size":"1"})");
    w.http->answer("/disks/b-" + id, 200, R"({"alias":"b-)" + id + R"(","actual_size":"2"})");
  }
  w.http->answer("/vms", 200, list + "]}");
  Answer a = answerListVms(*w.engine, kUser);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.body["vm"].size(), 40u);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    std::string id = "vm" + std::to_string(i);
    const Json& vm = a.body["vm"][i];
    EXPECT_EQ(vm["id"], id);
    EXPECT_EQ(vm["NIC"][0]["mac"], "mac-" + id);
    EXPECT_EQ(vm["Disk"][0]["Name"], "a-" + id);
    EXPECT_EQ(vm["Disk"][1]["Name"], "b-" + id);
  }
  // Compared as text to pin the key order and the types: start_time stays a number and memory
  // stays a string. The NIC has no reported devices, so the fixed IPv4 and IPv6 texts and the
  // empty reported_devices fields appear.
  EXPECT_EQ(
      writeJson(a.body["vm"][0], false),
      R"({"fqdn":"f","start_time":17,"status":"up","name":"n0","description":"d",)"
      R"("comment":"c","id":"vm0","cpu":{"topology":{"cores":"2","sockets":"1",)"
      R"("threads":"4"}},"memory":"4294967296","creation_time":18,"Disk":[)"
      R"({"Name":"a-vm0","TotalSize":"1","ActualSize":""},)"
      R"({"Name":"b-vm0","TotalSize":"","ActualSize":"2"}],"NIC":[{"mac":"mac-vm0",)"
      R"("IPv4":"1.1.1.1","IPv6":"Null","reported_devices":{"mac":"","IPv4":"","IPv6":""}}]})");
}

TEST(ListVM, EngineRepliesThatAreNoVMList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int httpStatus;
  };
  // The line runs between bodies that are a JSON object and those that are not. HTML, cut-off
  // text, an empty body and a bare array give 500, while an object without a usable "vm" list is a
  // success with a null list.
  for (const Case& c :
       {Case{"refused credential", 401, "<html>access_denied</html>", 500},
        Case{"truncated", 200, R"({"vm":[{"name":"web)", 500}, Case{"empty body", 200, "", 500},
        Case{"array", 200, "[]", 500}, Case{"no VMs", 200, "{ }", 200},
        Case{"fault document", 200, R"({"detail":"x","reason":"y"})", 200},
        Case{"wrong type", 200, R"({"vm":"web1"})", 200}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.http->answer("/vms", c.status, c.body);
    Answer a = answerListVms(*w.engine, kUser);
    EXPECT_EQ(a.status, c.httpStatus);
    if (c.httpStatus == 500) {
      EXPECT_EQ(writeJson(a.body, false),
                R"({"message":"Error in Parsing listVMs","origin":"ovirt-listvms","code":1001})");
    } else {
      EXPECT_EQ(writeJson(a.body, false),
                R"({"vm":null,"message":"Done","origin":"ListVMs","code":1000})");
    }
  }
  World w;
  // No reply at all ends in the same status as an unreadable one.
  w.http->unreachable("/vms");
  EXPECT_EQ(answerListVms(*w.engine, kUser).status, 500);
}

TEST(VmDetails, SummarisesTheVMAndTheCallersOwnOrder) {
  World w;
  const std::string id = "9e846cae-af91-4b58-a80f-af498a85dfc4";
  w.vm(id, kOwner + "-_-web01",
       R"(,"memory":"4294967296","cpu":{"topology":{"cores":"1","threads":"4","sockets":"2"}})");
  w.http->answer("/vms/" + id + "/diskattachments", 200,
                 R"({"disk_attachment":[{"disk":{"id":"d1"}},{"disk":{"id":"d2"}}]})");
  w.http->answer("/disks/d1", 200, R"({"provisioned_size":"10737418240"})");
  w.http->answer("/disks/d2", 200, R"({"provisioned_size":"21474836480"})");
  w.http->answer("/vms/" + id + "/nics?follow=reported_devices", 200,
                 R"({"nic":[{"mac":{"address":"a"}},{"mac":{"address":"b"}}]})");
  // Traffic comes from the sixth entry (extraBW, 100) and Template from the eighth. Disk, memory
  // and NIC figures in the order differ from the engine's, and the engine's are the ones expected
  // in the reply.
  const std::string details =
      R"([{"name":"Period","value":"1"},{"name":"cpuThread","value":"2"},
          {"name":"mem","value":"4"},{"name":"Disk","value":"20"},{"name":"nic","value":"1"},
          {"name":"extraBW","value":"100"},{"name":"coupon","value":""},
          {"name":"Template","value":"CloudUbuntu2404"},{"name":"ninth","value":"x"}])";
  // The second row is for the same machine under another uid, with values in the sixth and eighth
  // entries. FakeStore keeps the last match, so a lookup that ignored the uid would return 999 and
  // "theirs".
  w.store.orders = {{id, "599200007", details}, {id, "599200099", R"([{},{},{},{},{},
                     {"value":"999"},{},{"value":"theirs"}])"}};

  Answer a = answerVmDetails(*w.engine, w.store, kUser, "599200007", id);
  ASSERT_EQ(a.status, 200);
  // CPU is 1 core x 4 threads x 2 sockets = 8, and NIC is the number of interfaces. Disk is the
  // second disk's size, not the sum of both, which would be 32212254720.
  EXPECT_EQ(writeJson(a.body, false),
            R"({"message":{"Disk":"21474836480","Memory":"4294967296","CPU":"8","NIC":"2",)"
            R"("Traffic":"100","Status":"up","Name":"web01","Template":"CloudUbuntu2404"},)"
            R"("origin":"vmDetails","code":1000})");

  // Another customer's row reads as no row; a name made outside the panel stays whole.
  w.vm(id, "web1");
  a = answerVmDetails(*w.engine, w.store, kUser, "599200008", id);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["message"]["Traffic"], "");
  EXPECT_EQ(a.body["message"]["Template"], "");
  EXPECT_EQ(a.body["message"]["Name"], "web1");
  // The attachment and disk replies are still in place, so engine values are filled in even when
  // the caller has no order row.
  EXPECT_EQ(a.body["message"]["Disk"], "21474836480");
}

TEST(VmDetails, ErrorReplies) {
  const std::string notFound = R"({"message":"Not Found","origin":"vmDetails","code":1001})";
  struct Case {
    const char* name;
    std::string uuid;
    std::function<void(World&)> arrange;
    std::string body;
    // Applies to the cases that name no status; the database case alone sets 503.
    int status = 404;
  };
  const std::string id = "vm-12345";
  // The lambdas capture id by reference, so it has to be declared before the list and outlive it.
  const std::vector<Case> cases = {
      {"four-byte uuid", "abcd", [](World&) {},
       R"({"message":"Missing UUID","origin":"vmDetails","code":1001})"},
      {"unknown VM (empty 404)", id, [](World&) {}, notFound},
      {"fault document without a name", id,
       [&](World& w) { w.http->answer("/vms/" + id, 404, R"({"detail":"x","reason":"y"})"); },
       notFound},
      {"HTML page", id, [&](World& w) { w.http->answer("/vms/" + id, 401, "<html></html>"); },
       notFound},
      {"engine unreachable", id, [&](World& w) { w.http->unreachable("/vms/" + id); }, notFound},
      {"database down", id,
       [&](World& w) {
         // The VM has to answer first, because an unknown VM would end in a 404 and hide the
         // database error.
         w.vm(id, "web1");
         w.store.databaseDown = true;
       },
       R"({"message":"Error in DB Layer","origin":"vmDetails","code":1001})", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w);
    Answer a = answerVmDetails(*w.engine, w.store, kUser, "599200007", c.uuid);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(writeJson(a.body, false), c.body);
    // A uuid under five bytes is refused before the engine is asked, so not even the caller's id
    // is looked up.
    if (c.uuid.size() < 5) {
      EXPECT_TRUE(w.http->sent().empty());
    }
  }
}

TEST(VmHistory, DatumsAsIntegersAndNoStatisticsAsNull) {
  World w;
  // Covers how datums are turned into integers: 0.5 becomes 0, 7 stays 7, and a value with no
  // datum becomes 0. A statistic with an empty values object gives a null list, and missing texts
  // become empty strings. The id, href and vm fields are dropped.
  w.http->answer("/vms/vm1/statistics", 200, R"({"statistic":[
    {"kind":"gauge","type":"integer","unit":"bytes","name":"memory.installed",
     "description":"Total memory configured","id":"s0","href":"/h","vm":{"id":"vm1"},
     "values":{"value":[{"datum":42}]}},
    {"kind":"gauge","type":"decimal","unit":"percent","name":"cpu.usage.history",
     "values":{"value":[{"datum":0.5},{"datum":7}]}},
    {"kind":"gauge","type":"string","name":"disks.usage","values":{"value":[{"detail":"[]"}]}},
    {"name":"empty","values":{ }}]})");
  Answer a = answerVmHistory(*w.engine, kUser, "vm1");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(writeJson(a.body, false),
            R"({"statistic":[)"
            R"({"kind":"gauge","type":"integer","unit":"bytes","values":{"value":[{"datum":42}]},)"
            R"("name":"memory.installed","description":"Total memory configured"},)"
            R"({"kind":"gauge","type":"decimal","unit":"percent","values":{"value":[{"datum":0},)"
            R"({"datum":7}]},"name":"cpu.usage.history","description":""},)"
            R"({"kind":"gauge","type":"string","unit":"","values":{"value":[{"datum":0}]},)"
            R"("name":"disks.usage","description":""},)"
            R"({"kind":"","type":"","unit":"","values":{"value":null},"name":"empty",)"
            R"("description":""}],"message":"Done","origin":"vmHistory","code":1000})");

  const std::string none =
      R"({"statistic":null,"message":"Done","origin":"vmHistory","code":1000})";
  // The engine's 404 is not passed on: an empty object, a fault document and HTML all give 200
  // with a null list. It takes an engine that cannot be reached to get the 500 below.
  for (const std::string& body :
       {std::string("{ }"), std::string(R"({"detail":"Entity not found"})"),
        std::string("<html>")}) {
    w.http->answer("/vms/vm2/statistics", 404, body);
    a = answerVmHistory(*w.engine, kUser, "vm2");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(writeJson(a.body, false), none);
  }
  w.http->unreachable("/vms/vm3/statistics");
  Answer unreachable = answerVmHistory(*w.engine, kUser, "vm3");
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(writeJson(unreachable.body, false),
            R"({"message":"Internal Server Error","origin":"vmHistory","code":1001})");
}

TEST(ListTemplate, NamesInOrderOrNull) {
  World w;
  // The fake looks up the full URL, so the query must match to the letter, parameter order
  // included.
  const std::string target = "/templates?filter=true&search=Cloud";
  w.http->answer(target, 200, R"({"template":[{"name":"CloudUbuntu2404","id":"1"},
                                              {"name":"CloudDebian12","id":"2"}]})");
  EXPECT_EQ(writeJson(answerListTemplates(*w.engine, kUser).body, false),
            R"({"Data":[{"name":"CloudUbuntu2404"},{"name":"CloudDebian12"}],)"
            R"("message":"Done","origin":"ListTemplate","code":1000})");
  // Unreadable replies count as having no templates, in contrast to the VM list, where HTML or an
  // empty body is a 500.
  for (const std::string& body : {std::string("{ }"), std::string("<html>"), std::string("")}) {
    w.http->answer(target, 200, body);
    Answer a = answerListTemplates(*w.engine, kUser);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(writeJson(a.body, false),
              R"({"Data":null,"message":"Done","origin":"ListTemplate","code":1000})");
  }
  w.http->unreachable(target);
  Answer unreachable = answerListTemplates(*w.engine, kUser);
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(writeJson(unreachable.body, false),
            R"({"message":"Internal Server Error","origin":"ListTemplate","code":1001})");
}

TEST(ListServices, CountsRowsAndSumsTheActiveVMsThatAnswer) {
  World w;
  statisticsOf(*w.http, "a", "4294967296", "1073741824", "12.5");
  statisticsOf(*w.http, "b", "4294967296", "2147483648", "30.25");
  statisticsOf(*w.http, "gone", "1", "1", "1");
  // Must follow statisticsOf(), which would otherwise put the working list back. The single
  // statistics of this VM stay readable, so counting it by mistake would add 1 to the CPU total.
  w.http->answer("/vms/gone/statistics", 404, R"({"detail":"Entity not found"})");
  // Type and status decide what is measured: "VM" in upper case with status 1. The DNS and
  // lower-case rows reuse id "a" on purpose, since including either would add another 12.5 to the
  // CPU sum.
  w.store.rows = std::vector<ServiceRow>{
      {"VM", "a", "1", "web01"},      {"VM", "b", "1", "db01"},    {"VM", "gone", "1", "old"},
      {"VM", "s", "-2", "suspended"}, {"VM", "n", "0", "stopped"}, {"DNS", "a", "1", "not a VM"},
      {"vm", "a", "1", "lower case"}};
  w.store.paid = int64_t{3};
  w.store.invoices = int64_t{5};
  Answer a = answerListServices(*w.engine, w.store, w.store, kUser, "599200007");
  ASSERT_EQ(a.status, 200);
  // CPU is 12.5 + 30.25 = 42.75. Memory is used divided by installed for each VM and then added,
  // 0.25 + 0.5 = 0.75, and not averaged. The VM whose statistics are gone is left out of
  // ActiveCount although its row has status 1.
  EXPECT_EQ(writeJson(a.body, false),
            R"({"message":{"TotalCount":"4","ActiveCount":"2","ActiveVMCount":"2",)"
            R"("TotalVMCount":"4","TotalCPUUsage":"42.750000","TotalMemUsage":"0.750000",)"
            R"("TotalPaid":"3","TotalInvoice":"5"},"origin":"ListServices","code":1000})");
  // The paid invoices are counted for the id the engine reports for the credential, not for the
  // uid passed to the route.
  EXPECT_EQ(w.store.countedFor, kOwner);
  // Statistics were asked for the three active VM rows only.
  int lists = 0;
  for (const auto& url : w.http->urls())
    if (url.size() > 11 && url.compare(url.size() - 11, 11, "/statistics") == 0) ++lists;
  EXPECT_EQ(lists, 3);

  World empty;
  Answer none = answerListServices(*empty.engine, empty.store, empty.store, kUser, "599200007");
  // With no rows the counts are still strings and the sums keep their six decimals.
  EXPECT_EQ(none.body["message"]["TotalCount"], "0");
  EXPECT_EQ(none.body["message"]["TotalCPUUsage"], "0.000000");
  EXPECT_EQ(none.body["message"]["TotalMemUsage"], "0.000000");

  World zero;
  // Zero installed memory is divided by all the same: 1073741824 / 0 gives "+Inf", and 0 / 0 below
  // gives "NaN". Both travel as text, as JSON has no number for them.
  statisticsOf(*zero.http, "z", "0", "1073741824", "1");
  zero.store.rows = std::vector<ServiceRow>{{"VM", "z", "1", ""}};
  EXPECT_EQ(answerListServices(*zero.engine, zero.store, zero.store, kUser, "1")
                .body["message"]["TotalMemUsage"],
            "+Inf");
  // Replaces the canned statistics in the same World, so the second request sees used memory of 0
  // as well.
  statisticsOf(*zero.http, "z", "0", "0", "1");
  EXPECT_EQ(answerListServices(*zero.engine, zero.store, zero.store, kUser, "1")
                .body["message"]["TotalMemUsage"],
            "NaN");
}

TEST(ListServices, DatabaseFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeStore&)> arrange;
    std::string message;
  };
  const Error down = makeError(ErrorKind::kDatabase, "connection refused");
  // One statement fails per case while the other two succeed, so each message belongs to its own
  // step. The total's message alone carries the database's error text, after a colon.
  for (const Case& c :
       {Case{"rows", [&](FakeStore& s) { s.rows = down; }, "Listing Error in service"},
        Case{"paid", [&](FakeStore& s) { s.paid = down; }, "Listing Error in paid"},
        Case{"total", [&](FakeStore& s) { s.invoices = down; },
             "Listing Error in total:connection refused"}}) {
    SCOPED_TRACE(c.name);
    World w;
    c.arrange(w.store);
    Answer a = answerListServices(*w.engine, w.store, w.store, kUser, "599200007");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, envelope(c.message, "ListServices", 1001));
  }
}
