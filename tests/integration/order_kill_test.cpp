// Paid orders survive their server: killed between payment and the next
// run, or in the middle of a run, a restarted server creates each order's
// machine exactly once; two servers on one database do the same.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/engine_world.h"

using namespace enginetest;
using namespace std::chrono_literals;
using qtest::eventually;

namespace {

class OrderKill : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<World>("order_kill");
    token_ = world_->token();
    world_->server.reset();  // each test starts the servers it kills
    world_->engine("POST", "seed", {{"create_delay_ms", 200}});
  }

  // Orders and pays "<prefix>-<i>" for i < n on `server`; the invoice ids.
  std::vector<std::string> orderAndPay(qtest::ServerProcess& server, const std::string& prefix,
                                       int n, std::chrono::milliseconds between = 0ms) {
    std::vector<std::string> invoices;
    for (int i = 0; i < n; ++i) {
      qtest::Response r = world_->call("POST", "/ovirtAddVM", token_,
                                       {{"VmName", prefix + "-" + std::to_string(i)},
                                        {"VmTempl", "CloudDebian12"},
                                        {"VmCPU", "1"},
                                        {"VmMem", "1073741824"},
                                        {"VmPeriod", "1"}},
                                       server.port());
      EXPECT_EQ(r.status, 200) << r.body;
      invoices.push_back(json::parse(r.body)["data"]["invoiceUUID"]);
    }
    for (const std::string& inv : invoices) {
      world_->call("POST", "/ovirtPayment", token_, {{"invoiceUuid", inv}}, server.port());
      std::this_thread::sleep_for(between);
    }
    return invoices;
  }

  // How many of the orders have their machine recorded.
  size_t recorded(const std::vector<std::string>& invoices) {
    size_t n = 0;
    for (const std::string& inv : invoices) {
      std::string id =
          world_->db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = ?", {inv});
      n += id != inv && !id.empty();
    }
    return n;
  }

  // Every order's machine was asked for once, exists once at the engine,
  // and is the one its service row carries.
  void expectEachCreatedOnce(const std::vector<std::string>& invoices) {
    std::map<std::string, int> asked;
    for (const json& e : world_->engineLog())
      if (e["method"] == "POST" && e["path"] == "/ovirt-engine/api/vms")
        ++asked[json::parse(e["body"].get<std::string>())["name"].get<std::string>()];
    std::map<std::string, std::string> atEngine;
    json state = world_->engine("GET", "state");
    for (const json& vm : state["vms"]) atEngine[vm["name"]] = vm["id"];
    std::set<std::string> ids;
    for (const std::string& inv : invoices) {
      auto row = world_->db.query(
          "SELECT uuid, objectName, active FROM service_profile WHERE related_invoice = ?", {inv});
      ASSERT_EQ(row.size(), 1u);
      const std::string name = *row[0][1];
      SCOPED_TRACE(name);
      EXPECT_EQ(asked[name], 1);
      EXPECT_EQ(*row[0][0], atEngine[name]);
      EXPECT_EQ(*row[0][2], "1");
      ids.insert(*row[0][0]);
      EXPECT_EQ(world_->db.scalar(
                    "SELECT COUNT(*) FROM scheduler WHERE related_uuid = ? AND active <> 0", {inv}),
                "0");
    }
    EXPECT_EQ(ids.size(), invoices.size());
  }

  // A server's output without the lines every run prints for every task.
  static std::string notableLines(const std::string& output) {
    std::istringstream in(output);
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("Running Task :") == std::string::npos &&
          line.find("  is now:  ") == std::string::npos)
        out += line + "\n";
    return out;
  }

  // The bring-ups still pending, each with its mark's age in seconds.
  std::string pendingWithMarkAges() {
    std::string out = "pending bring-ups (task, active, mark age):\n";
    for (const auto& row : world_->db.query(
             "SELECT s.uuid, s.active, TIMESTAMPDIFF(SECOND, m.marked_at, NOW()) FROM scheduler s "
             "LEFT JOIN bring_up_marks m ON m.task_uuid = s.uuid "
             "WHERE s.type = 1 AND s.active <> 0"))
      out += *row[0] + " " + *row[1] + " " + (row[2] ? *row[2] : "none") + "\n";
    return out;
  }

  std::unique_ptr<World> world_;
  std::string token_;
};

TEST_F(OrderKill, KilledBetweenPaymentAndTheNextRun) {
  auto a = world_->start(world_->db.env());
  auto invoices = orderAndPay(*a, "between", 3);
  ::kill(a->pid(), SIGKILL);  // well before its first run, 5 s after start
  a->kill();
  EXPECT_EQ(recorded(invoices), 0u);

  auto b = world_->start(world_->db.env());
  ASSERT_TRUE(eventually([&] { return recorded(invoices) == invoices.size(); }, 20s))
      << b->output();
  expectEachCreatedOnce(invoices);
}

TEST_F(OrderKill, KilledWhileItsCreationsAreAtTheEngine) {
  auto a = world_->start(world_->db.env());
  auto invoices = orderAndPay(*a, "midrun", 3);
  // The engine takes 3 s per request: the run sends all three, then dies;
  // the engine makes the machines after its death.
  world_->engine("POST", "latency", {{"ms", 3000}});
  ASSERT_TRUE(eventually(
      [&] {
        size_t posts = 0;
        for (const json& e : world_->engineLog())
          posts += e["method"] == "POST" && e["path"] == "/ovirt-engine/api/vms";
        return posts == invoices.size();
      },
      15s))
      << a->output();
  ::kill(a->pid(), SIGKILL);
  a->kill();
  world_->engine("POST", "latency", {{"ms", 0}});
  EXPECT_EQ(world_->db.scalar("SELECT COUNT(*) FROM scheduler WHERE type = 0 AND active = 2"), "3");

  auto b = world_->start(world_->db.env());
  ASSERT_TRUE(eventually([&] { return recorded(invoices) == invoices.size(); }, 20s))
      << b->output();
  expectEachCreatedOnce(invoices);
  EXPECT_NE(b->output().find("found at the engine as"), std::string::npos) << b->output();
}

TEST_F(OrderKill, TwoServersOnOneDatabaseCreateEachOfTwentyOrdersOnce) {
  auto a = world_->start(world_->db.env());
  auto b = world_->start(world_->db.env());
  world_->engine("POST", "latency", {{"ms", 200}});
  // Payments spread over several runs of both servers.
  auto invoices = orderAndPay(*a, "pair", 20, 400ms);
  ASSERT_TRUE(eventually([&] { return recorded(invoices) == invoices.size(); }, 30s))
      << a->output() << b->output();
  expectEachCreatedOnce(invoices);
}

// The start of a bring-up is carried out at once and answered later, so a
// kill often lands after the engine started the VM and before the task
// was switched off. Once every owner has shut their VM down, none of them
// may be booted again with its order's cloud-init.
TEST_F(OrderKill, BringUpsKilledMidwayAreNeverBootedAgain) {
  world_->engine(
      "POST", "seed",
      {{"create_delay_ms", 100}, {"start_delay_ms", 200}, {"start_answer_delay_ms", 300}});
  auto server = world_->start(world_->db.env());
  auto invoices = orderAndPay(*server, "boot", 200);
  ASSERT_TRUE(eventually([&] { return recorded(invoices) == invoices.size(); }, 60s))
      << server->output();
  auto starts = [&] { return world_->engine("GET", "starts").size(); };
  auto pendingBringUps = [&] {
    return std::stoul(
        world_->db.scalar("SELECT COUNT(*) FROM scheduler WHERE type = 1 AND active <> 0"));
  };

  // Bring-ups no run has marked yet: a server started once none is left
  // only finishes marked ones and sends no start to be killed after.
  auto unmarked = [&] {
    return std::stoul(
        world_->db.scalar("SELECT COUNT(*) FROM scheduler WHERE type = 1 AND active = 1"));
  };

  std::string leftMarked;  // per kill, for the record
  for (int kill = 0; kill < 5 && unmarked() > 0; ++kill) {
    if (kill > 0) server = world_->start(world_->db.env());
    const size_t before = starts();
    // Its first run comes 5 s after start, and may wait out the dead
    // server's claims (a lease).
    ASSERT_TRUE(eventually([&] { return starts() > before || unmarked() == 0; }, 60s))
        << notableLines(server->output());
    std::this_thread::sleep_for(150ms);
    ::kill(server->pid(), SIGKILL);
    server->kill();
    leftMarked +=
        " " + world_->db.scalar("SELECT COUNT(*) FROM scheduler WHERE type = 1 AND active = 2");
  }
  std::cout << "bring-ups left marked under way at each kill:" << leftMarked << " of 200\n";

  // A start marked under way but never carried out is sent again once its
  // mark is a lease old; the dead servers' claims lapse first. The limit
  // leaves room for one such start to fail and wait a second lease on a
  // slow machine.
  server = world_->start(world_->db.env());
  ASSERT_TRUE(eventually([&] { return pendingBringUps() == 0; }, 240s))
      << notableLines(server->output()) << pendingWithMarkAges();
  std::map<std::string, int> started;
  for (const json& s : world_->engine("GET", "starts")) ++started[s["vm"].get<std::string>()];
  EXPECT_EQ(started.size(), invoices.size());

  // Every owner shuts their VM down; two more runs pass.
  for (const auto& [vm, n] : started)
    world_->call("POST", "/ovirtStopVM", token_, {{"VmUUID", vm}}, server->port());
  std::this_thread::sleep_for(12s);
  std::map<std::string, int> after;
  for (const json& s : world_->engine("GET", "starts")) ++after[s["vm"].get<std::string>()];
  size_t bootedAgain = 0;
  for (const auto& [vm, n] : after) bootedAgain += n > 1;
  EXPECT_EQ(bootedAgain, 0u);
  EXPECT_EQ(pendingBringUps(), 0u);
}

}  // namespace
