// POST "/ovirtAddVM" over HTTP against the real binary, the identity,
// engine and billing sims and a real database: the reply, what the billing
// service is asked, and the order exactly as it is stored.
#include <gtest/gtest.h>

#include <set>

#include "auth/cipher.h"
#include "orders/documents.h"
#include "support/engine_world.h"
#include "tasks/task_document.h"

using namespace enginetest;

namespace {

const std::string kCipherKey = "0123456789abcdef0123456789abcdef";  // baseEnv's
const std::string kJdoeBasic = "Basic amRvZUBJUEE6UGFzc3cwcmQh";    // jdoe@IPA:Passw0rd!
// Added to the server's environment in SetUpTestSuite and again for the server without a database.
// The first test expects these same values in the stored cloud-init body.
const std::map<std::string, std::string> kCloudInit{{"CloudInitHostName", "vm.example.com"},
                                                    {"CloudInitAddress", "192.0.2.10"},
                                                    {"CloudInitGateway", "192.0.2.1"},
                                                    {"CloudInitDNS", "192.0.2.53"}};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One world, one server and one token serve all tests of the suite, which saves a start per test.
// Separation comes from SetUp, which the tests also call themselves between cases.
class OrderRoute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World("order_route");
    auto env = world_->db.env();
    env.insert(kCloudInit.begin(), kCloudInit.end());
    // Ownership passes from the smart pointer to a static raw pointer, so TearDownTestSuite has to
    // delete it.
    server_ = world_->start(env).release();
    token_ = new std::string(world_->token());
  }
  // The server goes before the world, whose database and sims it uses while it runs.
  static void TearDownTestSuite() {
    delete token_;
    delete server_;
    delete world_;
  }
  // Clears the sims and the three tables an order writes to. Exact counts of rows and requests
  // depend on it, so a table added to the order's inserts belongs in this list too.
  void SetUp() override {
    world_->resetEngine();
    world_->resetBilling();
    for (const char* t : {"scheduler", "service_profile", "uuid"})
      world_->db.exec(std::string("DELETE FROM ") + t);
  }

  // Free-text fields hold quotes, backslashes and markup characters, so a fault in escaping shows
  // up in the stored documents. The coupon "0" is the value the other cases expect when they don't
  // set one.
  static Fields form() {
    return {{"VmName", "web02"},
            {"VmDescr", "my \"web\" box \\ <b>"},
            {"VmComment", "c'mt"},
            {"VmTempl", "CloudDebian12"},
            {"VmCPU", "2"},
            {"VmMem", "2147483648"},
            {"VmDisk", "21474836480"},
            {"VmPeriod", "3"},
            {"VmNIC", "1"},
            {"extraBW", "0"},
            {"sshKey", "ssh-ed25519 AAAA \"me@host\" \\x"},
            {"rootpass", "p\"a\\ss&<"},
            {"coupon", "0"}};
  }
  // Fills the form by position, so this order must follow the struct's fields. A field absent from
  // the input becomes an empty string. The result feeds the production document writers, whose
  // output is compared with what was stored.
  static quillon::OrderForm orderForm(const Fields& f) {
    std::map<std::string, std::string> m(f.begin(), f.end());
    return {m["VmName"], m["VmDescr"],  m["VmComment"], m["VmTempl"], m["VmCPU"],
            m["VmMem"],  m["VmDisk"],   m["VmPeriod"],  m["VmNIC"],   m["extraBW"],
            m["sshKey"], m["rootpass"], m["coupon"]};
  }
  // Port 0 stands for the suite's server; the case without a database passes the port of its own
  // server.
  static qtest::Response order(const Fields& f, int port = 0) {
    return world_->call("POST", "/ovirtAddVM", *token_, f, port ? port : server_->port());
  }
  static size_t count(const char* table) {
    return std::stoul(world_->db.scalar(std::string("SELECT COUNT(*) FROM ") + table));
  }

  static World* world_;
  static qtest::ServerProcess* server_;
  static std::string* token_;
};
// Static members declared in the class need these definitions; they are null until SetUpTestSuite
// fills them.
World* OrderRoute::world_;
qtest::ServerProcess* OrderRoute::server_;
std::string* OrderRoute::token_;

TEST_F(OrderRoute, AnOrderIsInvoicedAndStoredAsTwoSealedTasksAndAServiceRecord) {
  Fields f = form();
  qtest::Response r = order(f);
  ASSERT_EQ(r.status, 200) << r.body;
  json reply = json::parse(r.body);

  json invoices = world_->billing("GET", "state")["invoices"];
  ASSERT_EQ(invoices.size(), 1u);
  const json& inv = invoices[0];
  const std::string invoiceId = inv["uuid"];
  // The expected prices come from the invoice the billing sim made, so the test holds no price
  // list. Comparing the whole reply also pins sum and SUMRaw to the same figure, and the period to
  // the text that was sent.
  json want = {{"data",
                {{"price",
                  {{"cpu", inv["vcoreCost"]},
                   {"mem", inv["ramCost"]},
                   {"disk", inv["storageCost"]},
                   {"nic", inv["extraIpCost"]},
                   {"bw", inv["extraBwCost"]},
                   {"sum", inv["sum"]},
                   {"SUMRaw", inv["sum"]},
                   {"period", "3"}}},
                 {"invoiceUUID", invoiceId}}},
               {"message", "Done"},
               {"origin", "AddVM"},
               {"code", 1000}};
  EXPECT_EQ(reply, want);
  EXPECT_EQ(inv["customerId"], kJdoeEngineId);
  // Units change on the way to billing: 3 periods become 90 days, 30 each, and 2147483648 bytes of
  // memory become 2 GiB.
  EXPECT_EQ(inv["durationDay"], 90);
  EXPECT_EQ(inv["ramQuantity"], 2);

  // The engine user id, the caller's templates and VMs of the name: each asked once.
  std::multiset<std::string> asked;
  // A multiset ignores the order of the requests but keeps duplicates, so asking the engine twice
  // for the same thing fails.
  for (const json& e : world_->engineLog())
    asked.insert(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  // The last search decodes to name=*-_-web02: the star matches whatever owner prefix stands
  // before the separator.
  EXPECT_EQ(asked,
            (std::multiset<std::string>{"GET /ovirt-engine/api",
                                        "GET /ovirt-engine/api/templates?filter=true&search=Cloud",
                                        "GET /ovirt-engine/api/vms?search=name%3D%2A-_-web02"}));

  const std::string vmName = kJdoeEngineId + "-_-web02";
  // Columns are read by position from SELECT *, so a column added or moved in this table shifts
  // the indexes below.
  auto service = world_->db.query("SELECT * FROM service_profile");
  ASSERT_EQ(service.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : service[0]) got.push_back(v.value_or("NULL"));
  EXPECT_EQ(got[0], invoiceId);
  EXPECT_EQ(got[1], kJdoeUid);
  EXPECT_EQ(got[2] + "|" + got[3] + "|" + got[4], "VM||" + kJdoeEngineId);
  EXPECT_EQ(got[7] + "|" + got[8], "-1|" + vmName);
  EXPECT_EQ(got[9], quillon::orderDetails(orderForm(f)));
  EXPECT_EQ(got[10], invoiceId);

  // The left join keeps a task that has no row in uuid, which then shows as "<no uuid row>" and
  // does not just vanish. Sorting by type puts the creation (0) before the initialization (1).
  auto tasks = world_->db.query(
      "SELECT s.uuid, s.task_apiCall, s.active, s.cron_expression, s.origin, s.description, "
      "s.related_uuid, s.type, u.resource FROM scheduler s LEFT JOIN uuid u ON u.uuid = s.uuid "
      "ORDER BY s.type");
  ASSERT_EQ(tasks.size(), 2u);
  auto columns = [](const qtest::DbRow& t) {
    return *t[2] + "|" + *t[3] + "|" + *t[4] + "|" + *t[5] + "|" + *t[6] + "|" + *t[7] + "|" +
           t[8].value_or("<no uuid row>");
  };
  // Both tasks start with active 0, as the order is not paid yet, and both refer to the invoice,
  // the one id known at this point.
  EXPECT_EQ(columns(tasks[0]),
            "0||APIGW|VM Creation for jdoe|" + invoiceId + "|0|APIGW-Ovirt-addVMTask");
  EXPECT_EQ(columns(tasks[1]),
            "0||APIGW|VM Initialization|" + invoiceId + "|1|APIGW-Ovirt-CloudInit");

  // Creation request: the whole document as written, its credential sealed.
  const std::string& creation = *tasks[0][1];
  quillon::AddVMRequest stored = quillon::readAddVMRequest(creation);
  ASSERT_EQ(stored.headers.size(), 3u);
  EXPECT_EQ(quillon::decrypt(kCipherKey, stored.headers[1].Value), kJdoeBasic);
  // The sealed credential, already checked by opening it, is taken from the stored document
  // itself. That lets the rest be compared byte for byte without having to produce the same sealed
  // text again.
  EXPECT_EQ(creation, quillon::writeAddVMRequest(world_->peers.engineURL(), vmName, orderForm(f),
                                                 stored.headers[1].Value));
  EXPECT_EQ(stored.JSON["description"], "my \"web\" box \\ <b>");

  // Initialization request: addressed to the invoice, body and credential sealed.
  quillon::AddVMTask init = quillon::readAddVMTask(*tasks[1][1]);
  // No machine exists yet, so the invoice id stands in the address where the machine's id belongs.
  EXPECT_EQ(init.url, world_->peers.engineURL() + "/ovirt-engine/api/vms/" + invoiceId + "/start");
  // The netmask is the one value here that kCloudInit does not supply.
  quillon::CloudInitSettings ci{"vm.example.com", "192.0.2.10", "255.255.255.0", "192.0.2.1",
                                "192.0.2.53"};
  EXPECT_EQ(quillon::decrypt(kCipherKey, init.JSON), quillon::cloudInitBody(orderForm(f), ci));
  ASSERT_EQ(init.headers.size(), 4u);
  EXPECT_EQ(quillon::decrypt(kCipherKey, init.headers[3].Value), kJdoeBasic);
  // Looks for the plain password in the raw text of both tasks, which also covers fields the
  // checks above don't open.
  for (const auto& t : tasks) EXPECT_EQ(t[1]->find("Passw0rd"), std::string::npos);
  EXPECT_EQ(tasks[1][1]->find("ssh-ed25519"), std::string::npos)
      << "cloud-init stored in the clear";
}

TEST_F(OrderRoute, OrderFieldsTravelAsTheyCame) {
  // Each row changes one field of form() and lists what every later stage should show. Coupon
  // "x12" is not a number and goes out as "0", while "12" is kept; an empty name leaves the bare
  // prefix; the period "three" comes back as it was sent.
  struct Case {
    const char* field;
    const char* value;
    const char* vmNameEnds;  // the stored VM name's end
    const char* couponSent;  // the billing body's coupon
    const char* detailCoupon;
    const char* period;  // the reply's period
  } cases[] = {
      {"coupon", "x12", "-_-web02", "0", "0", "3"},
      {"coupon", "12", "-_-web02", "12", "12", "3"},
      {"VmName", "", "-_-", "0", "0", "3"},
      {"VmPeriod", "three", "-_-web02", "0", "0", "three"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value);
    // Clears the previous case's order, since the queries below take a single row without naming
    // an invoice.
    SetUp();
    Fields f = form();
    for (auto& [k, v] : f)
      if (k == c.field) v = c.value;
    qtest::Response r = order(f);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["data"]["price"]["period"], c.period);
    std::string name = world_->db.scalar("SELECT objectName FROM service_profile");
    EXPECT_EQ(name, kJdoeEngineId + c.vmNameEnds);
    json body = json::parse(world_->billingLog().back()["body"].get<std::string>());
    EXPECT_EQ(body["coupon"], c.couponSent);
    json details = json::parse(world_->db.scalar("SELECT details FROM service_profile"));
    // The details are stored as an array of entries and the coupon is the one at index 6, so a new
    // entry before it would move it.
    EXPECT_EQ(details[6]["value"], c.detailCoupon);
  }
}

TEST_F(OrderRoute, FailuresStoreNoOrderAndSayWhy) {
  // Compares the body as text, line breaks and indentation included, because the reply is sent as
  // plain text although it reads as JSON.
  auto plain = [](const qtest::Response& r, const std::string& message) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.body, "{\n  \"message\": \"" + message +
                          "\",\n  \"origin\": \"ovirt-addvm\",\n  \"code\": 1001\n}");
  };
  // The billing service refuses or is gone: no invoice id.
  for (json fault :
       {json{{"status", 500}, {"body", "{\"error\":\"boom\"}"}}, json{{"drop", true}}}) {
    SetUp();
    fault["path"] = "/invoice/iaas/create";
    world_->billing("POST", "seed", {{"faults", {fault}}});
    plain(order(form()), "Error on Invoice Calculation");
    EXPECT_EQ(count("scheduler") + count("service_profile"), 0u) << fault.dump();
    // Takes the fault out again so that the next orders reach a working billing service.
    world_->billing("POST", "seed", {{"faults", json::array()}});
  }

  // The database is gone: nothing is invoiced for an order that cannot be kept.
  SetUp();
  auto env = world_->db.env();
  // Points a second server at a port that was just found free, so connecting fails while the
  // suite's own database stays up for the checks.
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(qtest::freePort());
  env.insert(kCloudInit.begin(), kCloudInit.end());
  auto noDb = world_->start(env);
  plain(order(form(), noDb->port()), "Error on connecting db for save add vm result");
  // An empty log shows that the database is tried before billing is asked.
  EXPECT_EQ(world_->billingLog().size(), 0u);

  // The order's last insert fails: none of the order stays, not even its
  // identifiers (the billing service has made its invoice by then).
  SetUp();
  // The trigger fires on each scheduler insert but refuses just the one described as VM
  // Initialization. The rows inserted before it must therefore be rolled back. SQLSTATE 45000 is
  // the general code for an error raised by the user.
  world_->db.exec(
      "CREATE TRIGGER refuse_bring_up BEFORE INSERT ON scheduler FOR EACH ROW "
      "IF NEW.description = 'VM Initialization' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the test'; END IF");
  plain(order(form()), "Error on connecting db for save add vm result");
  // Dropped before the counts are checked; the checks in plain don't end the test on failure, so
  // this line is still reached and later orders are not refused.
  world_->db.exec("DROP TRIGGER refuse_bring_up");
  EXPECT_EQ(count("scheduler") + count("service_profile") + count("uuid"), 0u);
  EXPECT_EQ(world_->billingLog().size(), 1u);

  // The engine does not know the caller: 502, no invoice, nothing stored.
  SetUp();
  // Answers the caller's first lookup with 401 and an HTML page, so the server must build its own
  // JSON reply and not pass the engine's body on.
  world_->engine("POST", "seed",
                 {{"faults",
                   {{{"path", "/ovirt-engine/api"},
                     {"status", 401},
                     {"body", "<html>no</html>"},
                     {"content_type", "text/html"}}}}});
  qtest::Response r = order(form());
  EXPECT_EQ(r.status, 502);
  json reply = json::parse(r.body, nullptr, false);
  EXPECT_EQ(reply["origin"], "ovirt-addvm");
  EXPECT_EQ(reply["code"], 1001);
  EXPECT_EQ(world_->billingLog().size(), 0u);
  EXPECT_EQ(count("scheduler") + count("service_profile") + count("uuid"), 0u);
}

}  // namespace
