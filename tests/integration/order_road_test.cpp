// The road of one order, as a customer walks it against the real binary,
// the identity, engine and billing sims and a real database: log in, quote,
// order, see the invoice, pay, and a few scheduler runs later a running
// machine with the customer's cloud-init settings; then operate it.
#include <gtest/gtest.h>

#include <thread>

#include "auth/cipher.h"
#include "support/engine_world.h"
#include "tasks/task_document.h"

using namespace enginetest;
using namespace std::chrono_literals;
using qtest::eventually;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Two servers share one database here: the one World brings up and a second one given the
// cloud-init settings. Requests go to the second, because the cloud-init body is built and stored
// when an order is taken; after that either scheduler may carry out the tasks.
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
  // Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, so a bad
  // reply shows up as a failed check and not as an exception.
  auto call = [&](const std::string& method, const std::string& path, const Fields& f = {}) {
    qtest::Response r = world.call(method, path, token, f, server->port());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  };

  // Quotes, backslashes, an ampersand and angle brackets would be mangled by a missing or doubled
  // escape anywhere on the way. Both texts are compared unchanged with what the engine receives in
  // the start request.
  const std::string sshKey = "ssh-ed25519 AAAAC3Nz \"road\\key\" me@host";
  const std::string rootpass = "r\"o\\a&d<1>";
  // The same machine as the order below, under the quote's own field names: 2 CPUs, 2147483648
  // bytes (2 GiB) of memory, 21474836480 bytes (20 GiB) of disk, one period. The sizes must stay
  // equal in both forms or the price comparison means nothing.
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
  // Stops the test here if there is no usable id, since the database lookups that follow all
  // search by it.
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
  // Until its machine exists, a service row carries the invoice id in uuid too, so equality means
  // nothing was created. The 6 s wait outlasts a server's first run, which comes 5 s after start;
  // a shorter one would prove nothing.
  EXPECT_EQ(
      world.db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = ?", {invoice}),
      invoice);
  EXPECT_EQ(call("POST", "/ovirtPayment", {{"invoiceUuid", invoice}})["message"], "Done");

  std::string vm;
  // Creation shows as the row's uuid changing from the invoice id to the machine's id. The lambda
  // writes to vm by reference, so the value that ended the wait is the one used from here on.
  ASSERT_TRUE(eventually(
      [&] {
        vm = world.db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = ?",
                             {invoice});
        return vm != invoice;
      },
      30s))
      << server->output();
  // An empty string would also differ from the invoice and end the wait above, so the length is
  // checked: 32 hex digits and 4 hyphens make 36.
  ASSERT_EQ(vm.size(), 36u) << vm;

  // Started once the engine had it down, with the customer's texts intact
  // (a run or two after the creation, some 5 to 11 s).
  json start;
  // start is null until a start for this very machine turns up in the engine's list, so starts of
  // other machines don't end the wait.
  ASSERT_TRUE(eventually(
      [&] {
        for (const json& s : world.engine("GET", "starts"))
          if (s["vm"] == vm) start = s;
        return !start.is_null();
      },
      40s))
      << server->output();
  // The engine's record keeps the request body as a string, which is why it needs a parse of its
  // own before the settings can be read.
  json init = json::parse(start["body"].get<std::string>())["vm"]["initialization"];
  EXPECT_EQ(init["authorized_ssh_keys"], sshKey);
  EXPECT_EQ(init["root_password"], rootpass);
  EXPECT_EQ(init["host_name"], "road01.example.com");
  EXPECT_TRUE(eventually(
      [&] {
        // Either server's scheduler may have taken the task: they share the database.
        std::string out = server->output() + world.server->output();
        // The two spaces around "is now:" are part of the printed line and must match exactly. It
        // is polled because the engine can have recorded the start before the server has printed
        // anything about it.
        return out.find("VM : " + vm + "  is now:  down") != std::string::npos;
      },
      10s));

  json listed01;
  // Each call fetches the list again and leaves the matching row in listed01, which later checks
  // and failure messages read. A list without the machine keeps the previous row, and the status
  // is empty as long as no row has been found.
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
  // Stop is checked straight after its reply, while the start below is polled: a start is stored
  // as a scheduler task and has to wait for a run.
  EXPECT_EQ(status(), "down");
  call("POST", "/ovirtStartVM", {{"VmUUID", vm}});
  ASSERT_TRUE(eventually([&] { return status() == "up"; }, 20s)) << server->output();
  call("POST", "/ovirtRebootVM", {{"VmUUID", vm}});
  EXPECT_EQ(status(), "up");
  EXPECT_EQ(call("POST", "/ovirtSuspend", {{"VmUUID", vm}})["message"], "Done");
  EXPECT_EQ(status(), "suspended");
  // The suspension must reach the service row as well as the engine: a created order's row holds 1
  // in active, a suspended one -2.
  EXPECT_EQ(world.db.scalar("SELECT active FROM service_profile WHERE uuid = ?", {vm}), "-2");
  size_t creations = 0;
  for (const json& e : world.engineLog())
    creations += e["method"] == "POST" && e["path"] == "/ovirt-engine/api/vms";
  // Counted at the end, so the figure covers both schedulers and all the operations above: none of
  // them may have led to a second creation.
  EXPECT_EQ(creations, 1u);

  // The customer's order list tells the same story.
  json orders = call("GET", "/ovirtListOrders")["data"];
  ASSERT_EQ(orders.size(), 1u) << orders.dump();
  EXPECT_EQ(orders[0]["invoiceUUID"], invoice);
  EXPECT_EQ(orders[0]["name"], "road01");
  EXPECT_EQ(orders[0]["template"], "CloudDebian12");
  EXPECT_EQ(orders[0]["state"], "suspended");
  EXPECT_EQ(orders[0]["vmId"], vm);
  EXPECT_TRUE(orders[0]["reason"].is_null());
}

// The name and template must stay the first two fields, since the refusal loop reads form[0] and
// form[1] for its trace. The sizes are 1 GiB of memory and 10 GiB of disk.
Fields orderFields(const std::string& name, const std::string& templ = "CloudDebian12") {
  return {{"VmName", name},        {"VmTempl", templ},        {"VmCPU", "1"},
          {"VmMem", "1073741824"}, {"VmDisk", "10737418240"}, {"VmPeriod", "1"},
          {"VmNIC", "0"},          {"extraBW", "0"},          {"sshKey", "ssh-ed25519 AAAA k"},
          {"rootpass", "pw"}};
}

// Counts the invoice requests that reached the billing sim, whatever it answered; each comparison
// adds 1 or 0.
size_t invoicesAsked(World& world) {
  size_t n = 0;
  for (const json& e : world.billingLog()) n += e["path"] == "/invoice/iaas/create";
  return n;
}

// Every order, whatever becomes of it, is either refused at once (nothing
// invoiced, nothing stored) or listed with its state, refusals with the
// engine's reason.
TEST(OrderRoad, ImpossibleOrdersAreRefusedAndRefusedCreationsAreShown) {
  World world("order_road_refused");
  world.engine("POST", "seed", {{"create_delay_ms", 200}, {"start_delay_ms", 200}});
  const std::string token = world.token();
  // Leaves the status to the caller, since replies of 400 are expected here as well as 200.
  auto call = [&](const std::string& method, const std::string& path, const Fields& f = {}) {
    return world.call(method, path, token, f);
  };

  // One row per reason: a space and an exclamation mark, a letter outside ASCII (two bytes in
  // UTF-8), a template the engine doesn't offer, one that is not the caller's, and a taken name.
  // No order has been placed in this world yet, so web01 is taken by a machine the engine already
  // has.
  struct Refusal {
    Fields form;
    const char* message;
  } refusals[] = {
      {orderFields("web 01!"), "VM name not allowed"},
      {orderFields("caf\xc3\xa9"), "VM name not allowed"},
      {orderFields("new01", "NoSuchTemplate"), "Unknown template"},
      {orderFields("new01", "WindowsServer"), "Unknown template"},  // not one of the caller's
      {orderFields("web01"), "VM name already in use"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message + std::string(" ") + r.form[0].second + " " + r.form[1].second);
    qtest::Response reply = call("POST", "/ovirtAddVM", r.form);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=UTF-8");
    // Compares the whole object, so an extra or renamed field fails too.
    EXPECT_EQ(json::parse(reply.body, nullptr, false),
              json({{"message", r.message}, {"origin", "ovirt-addvm"}, {"code", 1001}}));
  }
  // Checked after all five refusals: each must come before the billing request and before the
  // first insert, identifiers included.
  EXPECT_EQ(invoicesAsked(world), 0u);
  for (const char* table : {"scheduler", "service_profile", "uuid"})
    EXPECT_EQ(world.db.scalar(std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  // An empty order list is sent as null and not as an empty array; the raw text is searched so
  // that the two can't be confused.
  EXPECT_TRUE(call("GET", "/ovirtListOrders").body.find("\"data\":null") != std::string::npos);

  // An order its checks let through, which the engine then refuses.
  qtest::Response placed = call("POST", "/ovirtAddVM", orderFields("full01"));
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string invoice = json::parse(placed.body)["data"]["invoiceUUID"];
  json orders = json::parse(call("GET", "/ovirtListOrders").body)["data"];
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["state"], "awaiting payment");
  // The fault goes in between order and payment, so the order has already passed its checks and
  // the refusal meets the scheduler's creation request. Limiting it to POST leaves lookups on the
  // same path working.
  world.engine("POST", "seed",
               {{"faults",
                 {{{"path", "/ovirt-engine/api/vms"},
                   {"method", "POST"},
                   {"status", 409},
                   {"body", R"({"reason":"Operation Failed","detail":"[Cannot add VM. )"
                            R"(There are no available running Hosts in the Cluster.]"})"}}}}});
  ASSERT_EQ(call("POST", "/ovirtPayment", {{"invoiceUuid", invoice}}).status, 200);
  json order;
  ASSERT_TRUE(eventually(
      [&] {
        order = json::parse(call("GET", "/ovirtListOrders").body)["data"][0];
        return order["state"] == "refused";
      },
      20s))
      << order.dump();
  // The reason joins two fields of the engine's answer with a colon: reason "Operation Failed" and
  // detail "[Cannot add VM. ...]".
  EXPECT_EQ(order["reason"],
            "Operation Failed: [Cannot add VM. There are no available running Hosts in the "
            "Cluster.]");
  EXPECT_TRUE(order["vmId"].is_null());
  EXPECT_EQ(order["name"], "full01");
  // The bring-up task must be switched off with the refused creation, as there is no machine for
  // it to start.
  EXPECT_EQ(world.db.scalar("SELECT active FROM scheduler WHERE related_uuid = ? AND type = 1",
                            {invoice}),
            "0");
  json dashboard = json::parse(call("POST", "/ListServices").body)["message"];
  EXPECT_EQ(dashboard["TotalVMCount"], "0") << dashboard.dump();
  // Later runs leave it alone, paid again or not: the refusal is said once.
  ASSERT_EQ(call("POST", "/ovirtPayment", {{"invoiceUuid", invoice}}).status, 200);
  std::this_thread::sleep_for(11s);
  const std::string out = world.server->output();
  const std::string line = "Order " + invoice + " refused: ";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  // Searches again from one character past the first hit; finding nothing proves the line was
  // printed once, though the order was paid twice.
  EXPECT_EQ(out.find(line, out.find(line) + 1), std::string::npos) << out;
  // With an empty id the status line would read "VM : " followed directly by "  is now:", which
  // gives three spaces. Its absence shows that no run asked after a machine that was not created.
  EXPECT_EQ(out.find("VM :   is now:"), std::string::npos) << out;
  size_t creations = 0;
  for (const json& e : world.engineLog())
    creations += e["method"] == "POST" && e["path"] == "/ovirt-engine/api/vms";
  EXPECT_EQ(creations, 1u);
}

// Keys are rotated between an order and its payment: the order placed
// under the old keys is paid with a token signed by the old secret and
// comes up under the new keys.
TEST(OrderRoad, AnOrderPlacedBeforeAKeyRotationAndPaidAfterItRuns) {
  World world("order_road_rotation");
  world.engine("POST", "seed", {{"create_delay_ms", 200}, {"start_delay_ms", 200}});
  const std::string token = world.token();
  qtest::Response placed = world.call("POST", "/ovirtAddVM", token, orderFields("rot01"));
  ASSERT_EQ(placed.status, 200) << placed.body;
  const std::string invoice = json::parse(placed.body)["data"]["invoiceUUID"];

  // The old server goes; the new one knows the old keys only as previous.
  auto env = serverEnv(world.peers, world.db.env());
  // The old values are copied before the entries are overwritten below; they are needed again as
  // the previous keys.
  const std::string oldJwt = env["JWTSecret"], oldCipher = env["CipherKey"];
  // With the old server still running on the same database, its scheduler could take the paid
  // order's tasks and the new server would prove nothing.
  world.server.reset();
  env["JWTSecret"] = "a-new-jwt-secret-of-at-least-32-bytes-long";
  // The list is separated by a comma and a space, and the secret that signed the token stands
  // second, so the server has to try more than the first entry.
  env["JWTSecretPrevious"] = "an-older-one-of-at-least-32-bytes-xxxxx, " + oldJwt;
  env["CipherKey"] = "a-new-cipher-key-of-32-bytes-xx!";
  // The order's tasks were sealed under this key when it was placed. The new server needs it to
  // open their credentials and the cloud-init body.
  env["CipherKeyPrevious"] = oldCipher;
  qtest::ServerProcess rotated(env);
  auto call = [&](const std::string& method, const std::string& path, const Fields& f = {}) {
    qtest::Response r = world.call(method, path, token, f, rotated.port());
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  };
  EXPECT_EQ(call("POST", "/ovirtPayment", {{"invoiceUuid", invoice}})["message"], "Done");
  json order;
  ASSERT_TRUE(eventually(
      [&] {
        order = call("GET", "/ovirtListOrders")["data"][0];
        return order["state"] == "running";
      },
      30s))
      << order.dump() << rotated.output();
  bool started = false;
  // The listed state alone could be wrong, so the engine's own record must show a start for the
  // machine the order names.
  for (const json& s : world.engine("GET", "starts")) started = started || s["vm"] == order["vmId"];
  EXPECT_TRUE(started);
  // Everything new is sealed under the new key: a start stored now opens
  // under it alone.
  call("POST", "/ovirtStopVM", {{"VmUUID", order["vmId"].get<std::string>()}});
  call("POST", "/ovirtStartVM", {{"VmUUID", order["vmId"].get<std::string>()}});
  // Starting a machine stores a task tied to the machine's id, not to the invoice, and the
  // description tells it from the order's own bring-up.
  std::string stored = world.db.scalar(
      "SELECT task_apiCall FROM scheduler WHERE description = 'VM Start' AND related_uuid = ?",
      {order["vmId"].get<std::string>()});
  quillon::AddVMTask start = quillon::readAddVMTask(stored);
  // Decrypts with the new key and no fallback, so a body still sealed under the old key would not
  // give the expected text.
  EXPECT_EQ(quillon::decrypt(env["CipherKey"], start.JSON), R"({"async":"true"})");
}

}  // namespace
