// The dashboard (POST "/ListServices") over HTTP against the real binary,
// the simulated engine and service rows and invoices in a real database.
#include <gtest/gtest.h>

#include "support/engine_world.h"

using namespace enginetest;

namespace {

const std::string kOk1 = "11111111-0000-4000-8000-000000000001";
const std::string kOk2 = "11111111-0000-4000-8000-000000000002";
const std::string kFailing = "11111111-0000-4000-8000-000000000003";
const std::string kSuspended = "11111111-0000-4000-8000-000000000004";

json vmSeed(const std::string& id, const std::string& name, const json& stats,
            bool stats404 = false) {
  return {{"id", id},
          {"name", kJdoeEngineId + "-_-" + name},
          {"owner", "jdoe@IPA"},
          {"status", "up"},
          {"stats", stats},
          {"stats404", stats404}};
}

}  // namespace

class Dashboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World("dashboard"); }
  static void TearDownTestSuite() { delete world_; }
  void SetUp() override {
    world_->resetEngine();
    world_->db.exec("DELETE FROM service_profile");
    world_->db.exec("DELETE FROM iaasinvoice");
  }

  static void row(const std::string& type, const std::string& uuid, int64_t active,
                  int64_t uid = 599200007) {
    world_->db.exec(
        "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
        "modification_date, active, objectName, details, related_invoice) VALUES (?, ?, ?, '', ?, "
        "NOW(), NOW(), ?, 'x', '[]', 'inv')",
        {uuid, uid, type, kJdoeEngineId, active});
  }
  static void invoice(const std::string& id, const std::string& customer, int64_t paid) {
    world_->db.exec("INSERT INTO iaasinvoice (id, customer_id, is_paid) VALUES (?, ?, ?)",
                    {id, customer, paid});
  }

  static World* world_;
};
World* Dashboard::world_;

TEST_F(Dashboard, CountsTheCustomersVMsAndSumsTheUsageOfTheActiveOnes) {
  world_->engine("POST", "seed",
                 {{"vms",
                   {vmSeed(kOk1, "a",
                           {{"memory.installed", 4294967296},
                            {"memory.used", 1073741824},
                            {"cpu.current.total", 12.5}}),
                    vmSeed(kOk2, "b",
                           {{"memory.installed", 4294967296},
                            {"memory.used", 2147483648},
                            {"cpu.current.total", 30.25}}),
                    vmSeed(kFailing, "c", nullptr, true)}}});
  row("VM", kOk1, 1);
  row("VM", kOk2, 1);
  row("VM", kFailing, 1);             // its statistics answer 404: taken out
  row("VM", kSuspended, -2);          // counted, never asked about
  row("VM", "ordered-not-paid", -1);  // not a service yet
  row("DNS", kOk1, 1);                // not a VM
  row("VM", kOk1, 1, 599200008);      // another customer's
  invoice("i1", kJdoeEngineId, 1);
  invoice("i2", kJdoeEngineId, 1);
  invoice("i3", kJdoeEngineId, 0);
  invoice("i4", "someone-else", 1);

  qtest::Response r = world_->call("POST", "/ListServices", world_->token());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":{"TotalCount":"3","ActiveCount":"2","ActiveVMCount":"2",)"
                    R"("TotalVMCount":"3","TotalCPUUsage":"42.750000","TotalMemUsage":"0.750000",)"
                    R"("TotalPaid":"2","TotalInvoice":"3"},"origin":"ListServices","code":1000})");

  // Four requests per active VM and none for the suspended one.
  std::map<std::string, int> perVM;
  for (const json& e : world_->engineLog()) {
    std::string path = e["path"];
    for (const std::string& id : {kOk1, kOk2, kFailing, kSuspended})
      if (path.find(id) != std::string::npos) ++perVM[id];
  }
  EXPECT_EQ(perVM[kOk1], 4);
  EXPECT_EQ(perVM[kOk2], 4);
  EXPECT_EQ(perVM[kFailing], 1);
  EXPECT_EQ(perVM[kSuspended], 0);
}

TEST_F(Dashboard, ACustomerWithoutServices) {
  invoice("i1", kJdoeEngineId, 0);
  qtest::Response r = world_->call("POST", "/ListServices", world_->token());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":{"TotalCount":"0","ActiveCount":"0","ActiveVMCount":"0",)"
                    R"("TotalVMCount":"0","TotalCPUUsage":"0.000000","TotalMemUsage":"0.000000",)"
                    R"("TotalPaid":"0","TotalInvoice":"1"},"origin":"ListServices","code":1000})");
}

TEST_F(Dashboard, ADatabaseThatCannotBeReached) {
  auto env = world_->db.env();
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(qtest::freePort());
  auto server = world_->start(env);
  qtest::Response r = world_->call("POST", "/ListServices", world_->token(), {}, server->port());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"message":"Listing Error in service","origin":"ListServices","code":1001})");
}
