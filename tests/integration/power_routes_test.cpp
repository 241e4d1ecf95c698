// The power, payment and placeholder routes over HTTP against the real
// binary, the simulated engine and a real database: what the customer is
// answered, what reaches the engine and what is left for the scheduler.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth/cipher.h"
#include "support/engine_world.h"
#include "tasks/task_document.h"

using namespace enginetest;

namespace {

// Drives the power, payment and placeholder routes as the customer jdoe and checks three things:
// the answered envelope, the requests in the simulated engine's log, and the rows in scheduler and
// service_profile. The tests share one world_ with its engine, database and token, so SetUp clears
// what an earlier test left. Requests go through call(), while service() plants the ownership rows
// that decide whether a route may touch a VM or an order. Stopping and suspending go straight to
// the engine, starting only stores a task, and a reset does both.
const std::string kCipherKey = "0123456789abcdef0123456789abcdef";  // baseEnv's
const std::string kJdoeBasic = "Basic amRvZUBJUEE6UGFzc3cwcmQh";    // jdoe@IPA:Passw0rd!

// The helpers are static because lambdas without captures use them, among them the bodies of the
// threads that start one VM at the same moment.
class PowerRoutes : public WorldSuite<PowerRoutes> {
 public:
  static constexpr const char* kName = "power_routes";

 protected:
  // The uuid table is not cleared here, so a test that counts its rows has to delete them first.
  void SetUp() override {
    world_->resetEngine();
    world_->db.exec("DELETE FROM scheduler");
    world_->db.exec("DELETE FROM service_profile");
  }

  // Posts the fields as jdoe and returns the parsed answer. A wrong status is reported with
  // EXPECT, since ASSERT cannot be used in a function that returns a value. A body that is not
  // JSON becomes a discarded value, which equals no envelope, so the caller's comparison fails
  // without an exception. A port is passed just by the test that starts a second server.
  static json call(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& f, int status = 200,
                   int port = 0) {
    qtest::Response r = world_->call("POST", path, *token_, f, port);
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The uuid is also stored as related_invoice, so the same helper serves tests that look a row up
  // by VM and those that pay by invoice. The uid must be numeric text, or stoll throws.
  static void service(const std::string& uuid, const std::string& uid, int active) {
    world_->db.exec(
        "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
        "modification_date, active, objectName, details, related_invoice) VALUES (?, ?, 'VM', '', "
        "'c', NOW(), NOW(), ?, 'n', '[]', ?)",
        {uuid, int64_t{std::stoll(uid)}, active, uuid});
  }
};

// Callers compare the whole object, so an extra or missing field fails as surely as a wrong value.
json envelopeOf(const std::string& message, const std::string& origin, int code) {
  return {{"message", message}, {"origin", origin}, {"code", code}};
}

TEST_F(PowerRoutes, ActionsReachTheEngineAndAnswerWhateverItReplied) {
  struct Case {
    const char* route;
    const char* action;
    const char* message;
    const char* origin;
  } cases[] = {
      {"/ovirtStopVM", "shutdown", "Operation Started", "ovirt-StopVM"},
      {"/ovirtRebootVM", "reboot", "Operation Started", "ovirt-RebootVM"},
      {"/ovirtPowerOffVM", "stop", "Operation Started", "ovirt-PowerOffVM"},
      {"/ovirtSuspend", "suspend", "Done", "ovirtSuspend"},
  };
  // web01 is up; web1 is down, so the engine refuses most actions on it;
  // an unknown id gets the engine's 404. None of it changes the answer.
  for (const std::string& vm : {kWeb01, kWeb1, std::string("no-such-vm")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.route) + " " + vm);
      // Needed on every pass: a shutdown or suspend would otherwise change the VM for the next
      // action, and the log must hold this pass's request alone.
      world_->resetEngine();
      EXPECT_EQ(call(c.route, {{"VmUUID", vm}}), envelopeOf(c.message, c.origin, 1000));
      json log = world_->engineLog();
      ASSERT_EQ(log.size(), 1u) << log.dump();
      EXPECT_EQ(log[0]["method"], "POST");
      // The route's name and the engine's action differ: /ovirtPowerOffVM must arrive as .../stop,
      // while /ovirtStopVM arrives as .../shutdown.
      EXPECT_EQ(log[0]["path"], "/ovirt-engine/api/vms/" + vm + "/" + c.action);
      EXPECT_EQ(log[0]["body"], R"({"async":"true"})");
      EXPECT_EQ(headerOf(log[0], "Version"), "4");
      EXPECT_EQ(headerOf(log[0], "Accept"), "application/json");
      EXPECT_EQ(headerOf(log[0], "Content-Type"), "application/json");
      // The engine is called with the customer's own credential, not with an administrator's.
      EXPECT_EQ(headerOf(log[0], "Authorization"), kJdoeBasic);
    }
  }
  EXPECT_EQ(world_->db.scalar("SELECT COUNT(*) FROM scheduler"), "0");
}

TEST_F(PowerRoutes, StartAndResetLeaveASealedStartTaskAndOnlyResetPowersOff) {
  service(kWeb1, kJdoeUid, 1);
  service(kWeb01, kJdoeUid, 1);
  EXPECT_EQ(call("/ovirtStartVM", {{"VmUUID", kWeb1}}),
            envelopeOf("Operation Started", "ovirt-StartVM", 1000));
  // The log is not reset before the reset below, so the single entry found there is the reset's
  // stop.
  EXPECT_EQ(world_->engineLog().size(), 0u);
  EXPECT_EQ(call("/ovirtResetVM", {{"VmUUID", kWeb01}}),
            envelopeOf("Operation Started", "ovirt-ResetVM", 1000));
  json log = world_->engineLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/ovirt-engine/api/vms/" + kWeb01 + "/stop");

  // The comparison in ORDER BY yields 0 or 1, so the row for kWeb1 comes first and the one for
  // kWeb01 second, as the loop expects. The LEFT JOIN keeps a task without a uuid row in the
  // result, where it shows up as a NULL resource.
  auto rows = world_->db.query(
      "SELECT s.uuid, s.task_apiCall, s.active, s.cron_expression, s.origin, s.description, "
      "s.type, u.resource FROM scheduler s LEFT JOIN uuid u ON u.uuid = s.uuid "
      "ORDER BY s.related_uuid = ?",
      {kWeb01});
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& vm = i == 0 ? kWeb1 : kWeb01;
    SCOPED_TRACE(vm);
    const auto& r = rows[i];
    EXPECT_TRUE(std::regex_match(*r[0], std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
    EXPECT_EQ(r[7].value_or("<no uuid row>"), "APIGW-Ovirt");
    // Read in the order of the query: active 1, an empty cron expression, origin, description, and
    // type 1.
    EXPECT_EQ(*r[2] + "|" + *r[3] + "|" + *r[4] + "|" + *r[5] + "|" + *r[6], "1||APIGW|VM Start|1");
    quillon::AddVMTask t = quillon::readAddVMTask(*r[1]);
    EXPECT_EQ(t.url, world_->peers.engineURL() + "/ovirt-engine/api/vms/" + vm + "/start");
    // The body is sealed with the same key as the Authorization header, so both have to be
    // decrypted before they can be compared.
    EXPECT_EQ(quillon::decrypt(kCipherKey, t.JSON), R"({"async":"true"})");
    EXPECT_EQ(t.method, "POST");
    ASSERT_EQ(t.headers.size(), 4u);
    EXPECT_EQ(t.headers[0].Name + "=" + t.headers[0].Value, "Version=4");
    EXPECT_EQ(t.headers[3].Name, "Authorization");
    EXPECT_EQ(quillon::decrypt(kCipherKey, t.headers[3].Value), kJdoeBasic);
    EXPECT_EQ(r[1]->find("Basic"), std::string::npos) << "credential stored in the clear";
  }
}

TEST_F(PowerRoutes, StartTasksOnlyForTheCallersVMOnePendingAtATime) {
  service(kWeb1, kJdoeUid, 1);
  service(kWeb01, "4242", 1);  // someone else's VM
  // Counts active tasks of type 1, the start tasks; a finished or switched-off one does not block
  // a new start.
  auto pending = [](const std::string& vm) {
    return world_->db.scalar(
        "SELECT COUNT(*) FROM scheduler WHERE related_uuid = ? AND type = 1 AND active = 1", {vm});
  };
  // An identifier is issued for a stored task only.
  world_->db.exec("DELETE FROM uuid WHERE resource = 'APIGW-Ovirt'");
  // Equal totals show that a refused or repeated start did not use up an identifier. This works
  // because the uuid rows were deleted just above.
  auto issuedForStoredTasksOnly = [] {
    EXPECT_EQ(world_->db.scalar("SELECT COUNT(*) FROM uuid WHERE resource = 'APIGW-Ovirt'"),
              world_->db.scalar("SELECT COUNT(*) FROM scheduler"));
  };
  for (const char* route : {"/ovirtStartVM", "/ovirtResetVM"}) {
    SCOPED_TRACE(route);
    const std::string origin =
        std::string(route) == "/ovirtStartVM" ? "ovirt-StartVM" : "ovirt-ResetVM";
    // Not the caller's, or no service row at all: answered as before, nothing stored.
    for (const std::string& vm : {kWeb01, std::string("no-such-vm")})
      EXPECT_EQ(call(route, {{"VmUUID", vm}}), envelopeOf("Operation Started", origin, 1000));
    EXPECT_EQ(pending(kWeb01), "0");
    // The second pass finds 1 because the first pass left its start task for kWeb1 in the table.
    EXPECT_EQ(world_->db.scalar("SELECT COUNT(*) FROM scheduler"),
              route == std::string("/ovirtStartVM") ? "0" : "1");
    issuedForStoredTasksOnly();
    // The caller's own: one start pending, however often asked.
    call(route, {{"VmUUID", kWeb1}});
    call(route, {{"VmUUID", kWeb1}});
    // On the reset pass the task stored by /ovirtStartVM is still pending, so this also shows that
    // the two routes share the limit of one.
    EXPECT_EQ(pending(kWeb1), "1");
    issuedForStoredTasksOnly();
    // An id no engine has: over 255 bytes, or not UTF-8.
    for (const std::string& bad :
         {std::string(256, 'a'), std::string("vm-\xff\xfe"), std::string("\xc0\xaf")})
      EXPECT_EQ(call(route, {{"VmUUID", bad}}, 400), envelopeOf("Invalid VmUUID", origin, 1001));
  }
  // 255 bytes is the longest identifier accepted; the 256 bytes tried above are refused with 400.
  EXPECT_EQ(call("/ovirtStartVM", {{"VmUUID", std::string(255, 'a')}}),
            envelopeOf("Operation Started", "ovirt-StartVM", 1000));

  // Many starts of one VM at the same moment still leave one.
  world_->db.exec("DELETE FROM scheduler");
  std::vector<std::thread> starts;
  for (int i = 0; i < 16; ++i)
    starts.emplace_back([] { call("/ovirtStartVM", {{"VmUUID", kWeb1}}); });
  // Every request must have been answered before the rows are counted, or a late duplicate would
  // be missed.
  for (std::thread& t : starts) t.join();
  EXPECT_EQ(pending(kWeb1), "1");
}

// Each route is called with an empty form and again with fields, and must give the same envelope
// both times without contacting the engine. "not implemented" also comes with status 200; its code
// 1003 is what sets it apart.
TEST_F(PowerRoutes, PlaceholdersAnswerTheirFixedEnvelope) {
  struct Case {
    const char* route;
    json want;
  } cases[] = {
      {"/ovirtAddNIC", envelopeOf("Done", "ovirt-AddNIC", 1000)},
      {"/ovirtAddDisk", envelopeOf("Done", "ovirt-AddDisk", 1000)},
      {"/ovirtEditVM", envelopeOf("Done", "ovirt-EditVM", 1000)},
      {"/ovirtResetPassword", envelopeOf("not implemented", "ovirt-ResetPassword", 1003)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.route, {}), c.want) << c.route;
    EXPECT_EQ(call(c.route, {{"VmUUID", kWeb01}, {"nic", "2"}}), c.want) << c.route;
  }
  EXPECT_EQ(world_->engineLog().size(), 0u);
}

TEST_F(PowerRoutes, SuspendMarksOnlyTheCallersOwnServiceRow) {
  service(kWeb01, kJdoeUid, 1);
  service(kWeb1, "4242", 1);  // someone else's row under an id jdoe can name
  call("/ovirtSuspend", {{"VmUUID", kWeb1}});
  // The answer is not checked for this call; what matters is that a row with another uid keeps
  // active at 1.
  EXPECT_EQ(world_->db.scalar("SELECT active FROM service_profile WHERE uuid = ?", {kWeb1}), "1");
  // web01 is up: suspended at the engine and marked. Marked again although
  // the engine refuses a second suspend.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("/ovirtSuspend", {{"VmUUID", kWeb01}}),
              envelopeOf("Done", "ovirtSuspend", 1000));
    EXPECT_EQ(world_->db.scalar("SELECT active FROM service_profile WHERE uuid = ?", {kWeb01}),
              "-2");
  }
  json log = world_->engineLog();
  // One request for the other customer's VM and two for web01: ownership decides the marking, not
  // the sending.
  ASSERT_EQ(log.size(), 3u);  // the request is sent in every case
}

TEST_F(PowerRoutes, PaymentSwitchesOnOnlyTheCallersOwnOrder) {
  // Builds an unpaid order: a service row with active -1, a creation task of type 0 and an
  // initialization task of type 1, both switched off. Their ids are derived from the invoice, so
  // "inv-own" gives "create-inv-own" and "init-inv-own".
  auto order = [](const std::string& invoice, const std::string& uid) {
    service(invoice, uid, -1);
    world_->db.exec(
        "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
        "related_uuid, type, creation_date) VALUES (?, '{}', 0, '', 'APIGW', 'VM Creation for x', "
        "?, 0, NOW())",
        {"create-" + invoice, invoice});
    world_->db.exec(
        "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
        "related_uuid, type, creation_date) VALUES (?, '{}', 0, '', 'APIGW', 'VM Initialization', "
        "?, 1, "
        "NOW())",
        {"init-" + invoice, invoice});
  };
  order("inv-own", kJdoeUid);
  order("inv-other", "4242");
  const json done = envelopeOf("Done", "ovirt-ovirtPayment", 1000);
  // Another customer's invoice, an empty one and an unknown one get the same answer as a real
  // payment, so the reply does not tell them apart. Paying "inv-own" twice must leave the same
  // state as paying once.
  for (const char* invoice : {"inv-other", "", "no-such-invoice", "inv-own", "inv-own"})
    EXPECT_EQ(call("/ovirtPayment", {{"invoiceUuid", invoice}}), done) << invoice;
  auto active = [](const std::string& task) {
    return world_->db.scalar("SELECT active FROM scheduler WHERE uuid = ?", {task});
  };
  EXPECT_EQ(active("create-inv-own"), "1");
  // Payment releases the creation task alone; the initialization task has to wait until there is a
  // VM to start.
  EXPECT_EQ(active("init-inv-own"), "0");
  EXPECT_EQ(active("create-inv-other"), "0");
}

TEST_F(PowerRoutes, AnUnreachableEngineIsAFailureNotAStartedOperation) {
  auto env = world_->db.env();
  env["OvirtURL"] = "https://127.0.0.1:" + std::to_string(qtest::freePort());
  // A second server on the same database but with a closed port as its engine, so rows planted
  // through world_ are visible to it.
  auto offline = world_->start(env);
  service(kWeb01, kJdoeUid, 1);
  struct Case {
    const char* route;
    const char* origin;
  } cases[] = {{"/ovirtStopVM", "ovirt-StopVM"},
               {"/ovirtRebootVM", "ovirt-RebootVM"},
               {"/ovirtPowerOffVM", "ovirt-PowerOffVM"},
               {"/ovirtResetVM", "ovirt-ResetVM"},
               {"/ovirtSuspend", "ovirtSuspend"}};
  for (const Case& c : cases) {
    // The database is up here, so a reset fails with 502 for the engine; with the database down as
    // well, the same route answers 503.
    json r = call(c.route, {{"VmUUID", kWeb01}}, 502, offline->port());
    EXPECT_EQ(r["origin"], c.origin);
    EXPECT_EQ(r["code"], 1001);
    EXPECT_TRUE(r["message"].is_string());
  }
  // A suspend that never reached the engine must not mark the row, whereas one the engine answered
  // with a refusal still sets -2.
  EXPECT_EQ(world_->db.scalar("SELECT active FROM service_profile WHERE uuid = ?", {kWeb01}), "1");
  // Starting needs no engine now: the task waits for the scheduler.
  EXPECT_EQ(call("/ovirtStartVM", {{"VmUUID", kWeb01}}, 200, offline->port())["code"], 1000);
}

}  // namespace
