// The provisioning handlers in scheduler runs against the simulated engine
// and a real database: what reaches the engine, what is recorded, and how
// a creation whose answer was lost is settled by its VM name.
#include "orders/provisioning.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/wiring.h"
#include "auth/cipher.h"
#include "orders/documents.h"
#include "support/harness.h"
#include "support/test_db.h"
#include "tasks/task_run.h"

namespace {

using nlohmann::json;
using namespace quillon;
using namespace std::chrono_literals;

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOldKey = "fedcba9876543210fedcba9876543210";
const std::string kJdoeBasic = "Basic amRvZUBJUEE6UGFzc3cwcmQh";  // jdoe@IPA:Passw0rd!
const std::string kJdoeId = "9805366c-dc6a-4bc3-9852-94f496fc4d0b";

class ProvisioningRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new qtest::Peers({"--engine"}); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    db_ = std::make_unique<qtest::TestDatabase>("provisioning");
    store_ = makeMySqlStore(storeOptions(db_->settings()));
    engine("POST", "reset", {{"state", true}});
    // A created VM stays image_locked until the test says the engine is done
    // (built()), so no run can outpace or lag behind the build on a slow machine.
    engine("POST", "seed", {{"create_delay_ms", 3600000}, {"start_delay_ms", 0}});
    auto http = makeHttpClient({peers_->ca(), 30, true});
    auto engine = makeEngineClient({peers_->engineURL(), "admin@internal", "AdminPass1"}, http);
    handlers_ = std::make_shared<Provisioning>(CipherKeys{kKey, {kOldKey}}, engine, store_, store_);
  }

  json engine(const std::string& method, const std::string& what, const json& body = nullptr) {
    return json::parse(
        peers_->control(peers_->enginePort(), method, what, body.is_null() ? "" : body.dump()),
        nullptr, false);
  }
  json posts(const std::string& path) {
    json out = json::array();
    for (const json& e : engine("GET", "log"))
      if (e["method"] == "POST" && e["path"] == path) out.push_back(e);
    return out;
  }

  OrderForm form(const std::string& name) {
    OrderForm f;
    f.VmName = name;
    f.VmDescr = "a \"quoted\" \\ description";
    f.VmTempl = "CloudDebian12";
    f.VmCPU = "2";
    f.VmMem = "2147483648";
    f.sshKey = "ssh-ed25519 AAAA \"me\"";
    f.rootpass = "r\\p\"w";
    return f;
  }

  // A paid order as "/ovirtAddVM" and "/ovirtPayment" leave it; the
  // creation task is "c-<invoice>", the initialization task "i-<invoice>".
  std::string order(const std::string& invoice, const OrderForm& f, int creationActive = 1) {
    std::string name = orderVmName(kJdoeId, f.VmName);
    NewTask c;
    c.taskId = "c-" + invoice;
    c.apiCall = writeAddVMRequest(peers_->engineURL(), name, f, encrypt(kKey, kJdoeBasic));
    c.active = creationActive;
    c.relatedUuid = invoice;
    c.type = 0;
    NewTask i = c;
    i.taskId = "i-" + invoice;
    i.apiCall =
        writeStartRequest(peers_->engineURL(), invoice, encrypt(kKey, cloudInitBody(f, cloudInit_)),
                          encrypt(kKey, kJdoeBasic));
    i.active = 0;
    i.type = 1;
    EXPECT_TRUE(store_
                    ->storeOrder({"APIGW-Ovirt-addVMTask",
                                  "APIGW-Ovirt-CloudInit",
                                  c,
                                  {invoice, "599200007", kJdoeId, name, orderDetails(f)},
                                  i})
                    .ok());
    return name;
  }

  std::string run() {
    testing::internal::CaptureStdout();
    task(*store_, handlers_.get());
    return testing::internal::GetCapturedStdout();
  }
  std::string row(const std::string& sql, const std::string& key) {
    auto r = db_->query(sql, {key});
    if (r.empty()) return "<none>";
    std::string out;
    for (size_t i = 0; i < r[0].size(); ++i) out += (i ? " " : "") + r[0][i].value_or("NULL");
    return out;
  }
  std::string service(const std::string& invoice) {
    return row("SELECT uuid, active FROM service_profile WHERE related_invoice = ?", invoice);
  }
  std::string taskState(const std::string& uuid) {
    return row("SELECT related_uuid, active FROM scheduler WHERE uuid = ?", uuid);
  }
  std::string engineVmId(const std::string& name) {
    json state = engine("GET", "state");
    for (const json& vm : state["vms"])
      if (vm["name"] == name) return vm["id"];
    return "<none>";
  }
  std::string engineVmStatus(const std::string& name) {
    json state = engine("GET", "state");
    for (const json& vm : state["vms"])
      if (vm["name"] == name) return vm["status"];
    return "<none>";
  }
  // The engine has finished building the VM of `name`: it is down.
  void built(const std::string& name) {
    std::string id = engineVmId(name);
    ASSERT_NE(id, "<none>") << name;
    ASSERT_EQ(engineVmStatus(name), "image_locked") << name;
    engine("POST", "seed", {{"vms", {{{"id", id}, {"status", "down"}}}}});
    ASSERT_EQ(engineVmStatus(name), "down") << name;
  }

  static qtest::Peers* peers_;
  std::unique_ptr<qtest::TestDatabase> db_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Provisioning> handlers_;
  CloudInitSettings cloudInit_{"vm.example.com", "192.0.2.10", "255.255.255.0", "192.0.2.1",
                               "192.0.2.53"};
};
qtest::Peers* ProvisioningRuns::peers_;

TEST_F(ProvisioningRuns, ACreatedVMIsRecordedAndStartedWithItsCloudInitThroughItsNewId) {
  OrderForm f = form("prov01");
  std::string name = order("inv-a", f);
  std::string out = run();
  json created = posts("/ovirt-engine/api/vms");
  ASSERT_EQ(created.size(), 1u) << out;
  std::string stored = db_->scalar("SELECT task_apiCall FROM scheduler WHERE uuid = 'c-inv-a'");
  EXPECT_EQ(created[0]["body"], readAddVMRequest(stored).JSON.dump());
  std::map<std::string, std::string> headers;
  for (const json& h : created[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Authorization"], kJdoeBasic);
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers.count("Version"), 0u);
  EXPECT_NE(out.find("First unmarshal {\"name\":\"" + name + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("second unmarshal " + f.VmDescr + "\n"), std::string::npos) << out;

  std::string vm = engineVmId(name);
  EXPECT_EQ(service("inv-a"), vm + " 1");
  EXPECT_EQ(taskState("c-inv-a"), "inv-a 0");
  EXPECT_EQ(taskState("i-inv-a"), vm + " 1");

  // Not started while the engine builds it; started once it is down, at
  // the new id although the stored url names the invoice.
  out = run();
  EXPECT_NE(out.find("VM : " + vm + "  is now:  image_locked"), std::string::npos) << out;
  EXPECT_EQ(taskState("i-inv-a"), vm + " 1");
  built(name);
  run();
  EXPECT_EQ(taskState("i-inv-a"), vm + " 0");
  json starts = engine("GET", "starts");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["vm"], vm);
  EXPECT_EQ(starts[0]["body"], cloudInitBody(f, cloudInit_));
  EXPECT_EQ(
      json::parse(starts[0]["body"].get<std::string>())["vm"]["initialization"]["root_password"],
      f.rootpass);
  run();
  EXPECT_EQ(engine("GET", "starts").size(), 1u);
}

// A run that died between marking a start under way and sending it leaves
// the mark and a VM still down: the start goes out once the mark is a
// lease old, not before, and only once.
TEST_F(ProvisioningRuns, AStartMarkedButNeverSentIsSentOnceItsMarkIsALeaseOld) {
  OrderForm f = form("prov-m");
  std::string name = order("inv-m", f);
  run();
  std::string vm = engineVmId(name);
  built(name);
  db_->exec("UPDATE scheduler SET active = 2 WHERE uuid = 'i-inv-m'");
  db_->exec("INSERT INTO bring_up_marks (task_uuid, marked_at) VALUES ('i-inv-m', NOW())");

  std::string out = run();
  EXPECT_EQ(engine("GET", "starts").size(), 0u) << out;
  EXPECT_EQ(taskState("i-inv-m"), vm + " 2");

  db_->exec("UPDATE bring_up_marks SET marked_at = NOW() - INTERVAL ? SECOND",
            {std::to_string(kBringUpLeaseSeconds + 1)});
  out = run();
  EXPECT_NE(out.find("still down after its start, sending it again"), std::string::npos) << out;
  json starts = engine("GET", "starts");
  ASSERT_EQ(starts.size(), 1u) << out;
  EXPECT_EQ(starts[0]["vm"], vm);
  EXPECT_EQ(starts[0]["body"], cloudInitBody(f, cloudInit_));
  EXPECT_EQ(taskState("i-inv-m"), vm + " 0");
  run();
  EXPECT_EQ(engine("GET", "starts").size(), 1u);
}

TEST_F(ProvisioningRuns, ARefusedCreationIsRecordedWithItsReasonOnceAndNotSentAgain) {
  OrderForm f = form("prov02");
  f.VmTempl = "NoSuchTemplate";
  order("inv-b", f);
  std::string out = run() + run();
  EXPECT_EQ(posts("/ovirt-engine/api/vms").size(), 1u);
  EXPECT_EQ(service("inv-b"), "inv-b -4");
  EXPECT_EQ(taskState("c-inv-b"), "inv-b 0");
  EXPECT_EQ(taskState("i-inv-b"), "inv-b 0");
  std::string reason =
      db_->scalar("SELECT reason FROM order_refusals WHERE related_invoice = 'inv-b'");
  EXPECT_NE(reason.find("Operation Failed: [Cannot add VM. The relevant Template"),
            std::string::npos)
      << reason;
  const std::string line = "Order inv-b refused: " + reason;
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << "said twice:\n" << out;
}

TEST_F(ProvisioningRuns, ACreationThatCannotBeSentIsRecordedAsRefusedNotSwitchedOff) {
  // An engine address the client cannot use (a mistyped OvirtURL): nothing
  // can be sent, and the paid order must say so rather than go back to
  // "awaiting payment" for ever.
  auto http = makeHttpClient({peers_->ca(), 30, true});
  auto broken = makeEngineClient({"ftp://engine.invalid", "admin@internal", "AdminPass1"}, http);
  handlers_ = std::make_shared<Provisioning>(CipherKeys{kKey, {kOldKey}}, broken, store_, store_);
  order("inv-url", form("prov-url"));
  std::string out = run();
  EXPECT_EQ(service("inv-url"), "inv-url -4");
  EXPECT_EQ(taskState("c-inv-url"), "inv-url 0");
  EXPECT_EQ(taskState("i-inv-url"), "inv-url 0");
  std::string reason =
      db_->scalar("SELECT reason FROM order_refusals WHERE related_invoice = 'inv-url'");
  EXPECT_NE(reason.find("the creation request cannot be sent"), std::string::npos) << reason;
  EXPECT_NE(out.find("Order inv-url refused: " + reason), std::string::npos) << out;
  EXPECT_EQ(posts("/ovirt-engine/api/vms").size(), 0u);
}

TEST_F(ProvisioningRuns, StoredRequestsOpenUnderAPreviousKeyAndUnderNoKeyAreRefused) {
  // Sealed before a rotation: opens under the previous key and is created.
  OrderForm f = form("prov-rotated");
  std::string rotated = order("inv-rot", f);
  db_->exec("UPDATE scheduler SET task_apiCall = ? WHERE uuid = 'c-inv-rot'",
            {writeAddVMRequest(peers_->engineURL(), rotated, f, encrypt(kOldKey, kJdoeBasic))});
  // Sealed under a key this build does not know: refused, nothing sent.
  std::string lost = order("inv-lost", form("prov-lost"));
  db_->exec("UPDATE scheduler SET task_apiCall = ? WHERE uuid = 'c-inv-lost'",
            {writeAddVMRequest(peers_->engineURL(), lost, form("prov-lost"),
                               encrypt("an-unknown-key-of-32-bytes-long!", kJdoeBasic))});
  run();
  std::string vm = engineVmId(rotated);
  EXPECT_EQ(service("inv-rot"), vm + " 1");
  EXPECT_EQ(service("inv-lost"), "inv-lost -4");
  EXPECT_EQ(db_->scalar("SELECT reason FROM order_refusals WHERE related_invoice = 'inv-lost'"),
            "sealed with an unknown key");
  EXPECT_EQ(posts("/ovirt-engine/api/vms").size(), 1u);

  // Its bring-up was sealed under the previous key too.
  db_->exec("UPDATE scheduler SET task_apiCall = ? WHERE uuid = 'i-inv-rot'",
            {writeStartRequest(peers_->engineURL(), "inv-rot",
                               encrypt(kOldKey, cloudInitBody(f, cloudInit_)),
                               encrypt(kOldKey, kJdoeBasic))});
  built(rotated);
  run();
  json starts = engine("GET", "starts");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["body"], cloudInitBody(f, cloudInit_));
}

TEST_F(ProvisioningRuns, AnInterruptedCreationAdoptsTheVMOfItsNameOrCreatesItOnce) {
  // Left marked under way (2), as by a process that died after sending.
  std::string adopted = order("inv-adopt", form("prov-adopt"), 2);
  std::string missing = order("inv-missing", form("prov-missing"), 2);
  std::string twice = order("inv-twice", form("prov-twice"), 2);
  // Due, but another run (whose claim was lost) already had it made: the
  // engine refuses the name, and the VM of that name is this order's.
  std::string raced = order("inv-raced", form("prov-raced"), 1);
  // The engine made "prov-adopt" before the crash; "prov-twice" is the VM
  // of an earlier order of the same name, already recorded.
  auto make = [&](const std::string& name) {
    json vm = {{"name", name},
               {"cluster", {{"name", "Default"}}},
               {"template", {{"name", "CloudDebian12"}}}};
    return json::parse(qtest::https(peers_->engineURL() + "/ovirt-engine/api/vms", "POST",
                                    peers_->ca(),
                                    {{"Authorization", kJdoeBasic},
                                     {"Accept", "application/json"},
                                     {"Content-Type", "application/json"}},
                                    vm.dump())
                           .body)["id"]
        .get<std::string>();
  };
  std::string adoptedId = make(adopted);
  std::string earlierId = make(twice);
  std::string racedId = make(raced);
  db_->exec(
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES (?, 599200007, "
      "'VM', '', 'c', NOW(), NOW(), 1, ?, '[]', "
      "'inv-earlier')",
      {earlierId, twice});
  engine("POST", "reset");

  std::string out = run();
  EXPECT_EQ(service("inv-adopt"), adoptedId + " 1") << out;
  EXPECT_EQ(taskState("i-inv-adopt"), adoptedId + " 1");
  std::string missingId = engineVmId(missing);
  EXPECT_EQ(service("inv-missing"), missingId + " 1");
  EXPECT_EQ(service("inv-twice"), "inv-twice -4");  // the engine refused the name in use
  EXPECT_EQ(service("inv-raced"), racedId + " 1");
  json created = posts("/ovirt-engine/api/vms");
  ASSERT_EQ(created.size(), 3u);
  std::set<std::string> sent;
  for (const json& e : created) sent.insert(json::parse(e["body"].get<std::string>())["name"]);
  EXPECT_EQ(sent, (std::set<std::string>{missing, twice, raced}));
  for (const char* t : {"c-inv-adopt", "c-inv-missing", "c-inv-twice", "c-inv-raced"})
    EXPECT_EQ(taskState(t).substr(taskState(t).size() - 1), "0") << t;
}

TEST_F(ProvisioningRuns, ACreationWhoseAnswerWasLostIsSettledByItsNameOnce) {
  // The engine makes the VM, but its answer never arrives.
  std::string name = order("inv-slow", form("prov-slow"));
  engine("POST", "seed",
         {{"faults",
           {{{"path", "/ovirt-engine/api/vms"},
             {"method", "POST"},
             {"drop", true},
             {"serve", true},
             {"times", 1}}}}});
  std::string out = run();
  EXPECT_NE(out.find("Error in VMCreation  step 3.5:  "), std::string::npos) << out;
  EXPECT_EQ(taskState("c-inv-slow"), "inv-slow 2");
  EXPECT_EQ(service("inv-slow"), "inv-slow -1");
  ASSERT_NE(engineVmId(name), "<none>");

  out = run();
  EXPECT_NE(out.find("resumed: " + name + " found at the engine as"), std::string::npos) << out;
  EXPECT_EQ(service("inv-slow"), engineVmId(name) + " 1");
  EXPECT_EQ(taskState("c-inv-slow"), "inv-slow 0");
  EXPECT_EQ(posts("/ovirt-engine/api/vms").size(), 1u);
}

}  // namespace
