// The road of one order, as a customer walks it against the real binary,
// the identity, engine and billing sims and a real database: log in, quote,
// order, see the invoice, pay, and a few scheduler runs later a running
// machine with the customer's cloud-init settings; then operate it.
#include <gtest/gtest.h>

#include <thread>

#include "support/engine_world.h"

using namespace enginetest;
using namespace std::chrono_literals;
using qtest::eventually;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(OrderRoad, FromLoginToARunningMachineWithTheCustomersCloudInit) {
  World world("order_road");
  world.engine("POST", "seed", {{"create_delay_ms", 500}, {"start_delay_ms", 500}});
  auto env = world.db.env();
  env["CloudInitHostName"] = "road01.example.com";
  env["CloudInitAddress"] = "192.0.2.77";
  env["CloudInitGateway"] = "192.0.2.1";
  env["CloudInitDNS"] = "192.0.2.53";
  auto server = world.start(env);
  const std::string token = world.token();
  auto call = [&](const std::string& method, const std::string& path, const Fields& f = {}) {
    qtest::Response r = world.call(method, path, token, f, server->port());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  };

  const std::string sshKey = "ssh-ed25519 AAAAC3Nz \"road\\key\" me@host";
  const std::string rootpass = "r\"o\\a&d<1>";
  json quote = call("POST", "/PriceCalc",
                    {{"cpu", "2"}, {"mem", "2147483648"}, {"hdd", "21474836480"}, {"period", "1"}});
  EXPECT_EQ(quote["code"], 1000);

  json ordered = call("POST", "/ovirtAddVM",
                      {{"VmName", "road01"},
                       {"VmDescr", "the road"},
                       {"VmTempl", "CloudDebian12"},
                       {"VmCPU", "2"},
                       {"VmMem", "2147483648"},
                       {"VmDisk", "21474836480"},
                       {"VmPeriod", "1"},
                       {"VmNIC", "0"},
                       {"extraBW", "0"},
                       {"sshKey", sshKey},
                       {"rootpass", rootpass}});
  const std::string invoice = ordered["data"]["invoiceUUID"];
  ASSERT_GE(invoice.size(), 5u) << ordered.dump();
  // The quote priced the same order.
  EXPECT_EQ(quote["message"]["TotalPrice"],
            std::to_string(static_cast<int64_t>(ordered["data"]["price"]["sum"].get<double>())));

  json invoices = call("POST", "/billingList")["data"];
  ASSERT_TRUE(invoices.is_array());
  bool listed = false;
  for (const json& i : invoices) listed = listed || i["invoiceUUID"] == invoice;
  EXPECT_TRUE(listed) << invoices.dump();

  // Nothing is created before payment.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(
      world.db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = ?", {invoice}),
      invoice);
  EXPECT_EQ(call("POST", "/ovirtPayment", {{"invoiceUuid", invoice}})["message"], "Done");

  std::string vm;
  ASSERT_TRUE(eventually(
      [&] {
        vm = world.db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = ?",
                             {invoice});
        return vm != invoice;
      },
      20s))
      << server->output();
  ASSERT_EQ(vm.size(), 36u) << vm;

  // Started once the engine had it down, with the customer's texts intact.
  json start;
  ASSERT_TRUE(eventually(
      [&] {
        for (const json& s : world.engine("GET", "starts"))
          if (s["vm"] == vm) start = s;
        return !start.is_null();
      },
      20s))
      << server->output();
  json init = json::parse(start["body"].get<std::string>())["vm"]["initialization"];
  EXPECT_EQ(init["authorized_ssh_keys"], sshKey);
  EXPECT_EQ(init["root_password"], rootpass);
  EXPECT_EQ(init["host_name"], "road01.example.com");
  EXPECT_TRUE(eventually(
      [&] {
        // Either server's scheduler may have taken the task: they share the database.
        std::string out = server->output() + world.server->output();
        return out.find("VM : " + vm + "  is now:  down") != std::string::npos;
      },
      5s));

  json listed01;
  auto status = [&] {
    json list = call("GET", "/ovirtListVMs");
    for (const json& v : list["vm"])
      if (v["id"] == vm) listed01 = v;
    return listed01.is_object() ? listed01.value("status", "") : "";
  };
  ASSERT_TRUE(eventually([&] { return status() == "up"; }, 10s)) << listed01.dump();
  EXPECT_EQ(listed01["name"], "road01");
  json dashboard = call("POST", "/ListServices")["message"];
  EXPECT_EQ(dashboard["ActiveVMCount"], "1") << dashboard.dump();

  // Then the customer operates it.
  call("POST", "/ovirtStopVM", {{"VmUUID", vm}});
  EXPECT_EQ(status(), "down");
  call("POST", "/ovirtStartVM", {{"VmUUID", vm}});
  ASSERT_TRUE(eventually([&] { return status() == "up"; }, 20s)) << server->output();
  call("POST", "/ovirtRebootVM", {{"VmUUID", vm}});
  EXPECT_EQ(status(), "up");
  EXPECT_EQ(call("POST", "/ovirtSuspend", {{"VmUUID", vm}})["message"], "Done");
  EXPECT_EQ(status(), "suspended");
  EXPECT_EQ(world.db.scalar("SELECT active FROM service_profile WHERE uuid = ?", {vm}), "-2");
  size_t creations = 0;
  for (const json& e : world.engineLog())
    creations += e["method"] == "POST" && e["path"] == "/ovirt-engine/api/vms";
  EXPECT_EQ(creations, 1u);
}

}  // namespace
