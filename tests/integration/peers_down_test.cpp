// With every peer and the database unreachable, each route answers a clear
// failure of its own (never "Done", never a hang): the status and envelope
// a client can act on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "support/tokens.h"

using namespace qtest;
using nlohmann::json;

namespace {

// Points the peer, database and mail settings of one real server process at a single local port
// where nothing listens, then sends it a table of requests. The settings must be complete before
// the process starts, and the two bearer tokens are made from the same settings. A row either
// names an origin, checked together with code 1001 in the JSON envelope, or gives the start of the
// expected body. The same process serves the whole table, so a crash on one row also spoils the
// rows after it.
TEST(PeersDown, EveryRouteSaysItFailed) {
  std::string dir = tempDir("down");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  env["URL"] = "https://" + closed;
  env["OvirtURL"] = "https://" + closed;
  env["BillingURL"] = "http://" + closed;
  env["MySQLHOST"] = closed;
  env["MailHost"] = "127.0.0.1";
  env["MailPort"] = closed.substr(closed.find(':') + 1);
  env["KeyPairRecipient"] = "keys@example.com";
  env["KeyPairDir"] = dir + "/";
  ServerProcess server(env);
  const std::string customer = accessToken(env, false), admin = accessToken(env, true);

  struct Case {
    std::string method, path, body;
    bool asAdmin;
    int status;
    std::string origin;  // "" for the router's {"message"} shape or a bare string
    std::string prefix;  // the body's start, for those
  };
  // The status alone does not tell failure here: /disableUser and /uuidgen answer 200, and what
  // marks them as failed is the "Error text or code 1001. The "Error prefixes include the opening
  // quote because those bodies are bare JSON strings.
  const Case cases[] = {
      {"POST", "/token", "", false, 502, "", R"({"message":"Bad Gateway"})"},
      {"POST", "/login", "username=jdoe&password=x", false, 502, "",
       R"({"message":"Bad Gateway"})"},
      {"GET", "/verifyUser", "", false, 502, "VerifyUser", ""},
      {"POST", "/addUser", "Username=max", true, 502, "addUser", ""},
      {"POST", "/editUser", "Username=max", true, 502, "editUser", ""},
      {"POST", "/showUser", "username=max", true, 502, "showUser", ""},
      {"POST", "/disableUser", "Username=max", true, 200, "", "\"Error"},
      {"POST", "/dnsrecordadd", "recordName=www&record=192.0.2.1", true, 400, "", "\"Error"},
      {"POST", "/forgetpassword", "type=1&data=a@example.com", true, 404, "forgetpassword", ""},
      {"POST", "/uuidgen", "resource=abc", false, 200, "uuidgen", ""},
      {"GET", "/ovirtListVMs", "", false, 500, "ovirt-listvms", ""},
      {"GET", "/ovirtListTemplates", "", false, 500, "ListTemplate", ""},
      {"POST", "/vmHistory", "VmUUID=vm-1", false, 500, "vmHistory", ""},
      {"POST", "/ovirtStartVM", "VmUUID=vm-1", false, 503, "ovirt-StartVM", ""},
      {"POST", "/ovirtResetVM", "VmUUID=vm-1", false, 503, "ovirt-ResetVM", ""},
      {"POST", "/ovirtPayment", "invoiceUuid=inv-1", false, 503, "ovirt-ovirtPayment", ""},
      {"POST", "/ovirtStopVM", "VmUUID=vm-1", false, 502, "ovirt-StopVM", ""},
      {"POST", "/ovirtSuspend", "VmUUID=vm-1", false, 502, "ovirtSuspend", ""},
      {"POST", "/ovirtVNC", "VmUUID=vm-1", false, 502, "ovirt-VNC", ""},
      {"POST", "/ovirtAddVM", "VmName=a", false, 502, "ovirt-addvm", ""},
      {"POST", "/PriceCalc", "cpu=1", false, 502, "PriceCalc", ""},
      {"POST", "/billingList", "", false, 502, "Billing-listInvoices", ""},
      {"POST", "/billingShow", "InvoiceUUID=inv-1", false, 502, "Billing-ShowInvoice", ""},
      {"POST", "/ListServices", "", false, 500, "ListServices", ""},
      {"GET", "/SSHKeyGen", "", false, 502, "SSHKeyGen", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Headers h{{"Authorization", "Bearer " + (c.asAdmin ? admin : customer)}};
    std::string target = c.path;
    if (c.method == "GET" && !c.body.empty()) target += "?" + c.body;
    // The query is added to target and not to c.path, which the time limit below still compares by
    // its plain name.
    if (c.method == "GET" && c.path == "/verifyUser") target += "?Username=max";
    if (c.method == "POST") h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Refused connections fail at once; a new 3072-bit key pair alone can
    // take seconds of a loaded machine's processor.
    const auto limit = std::chrono::seconds(c.path == "/SSHKeyGen" ? 25 : 12);
    auto start = std::chrono::steady_clock::now();
    Response r = http(server.port(), c.method, target, h, c.method == "POST" ? c.body : "");
    // Checked once the answer is in, on the steady clock, so a change of the system time cannot
    // distort it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit) << "too slow";
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.origin.empty()) {
      // Compares just the first prefix.size() characters; a shorter or empty body counts as a
      // mismatch and does not throw.
      EXPECT_EQ(r.body.compare(0, c.prefix.size(), c.prefix), 0) << r.body;
      continue;
    }
    json body = json::parse(r.body, nullptr, false);
    // A missing field falls back to "" or 0, which cannot match: origin is not empty on this path
    // and the code must be 1001.
    EXPECT_EQ(body.value("origin", ""), c.origin) << r.body;
    EXPECT_EQ(body.value("code", 0), 1001) << r.body;
  }
  // The answers alone would not show a process that died after its last reply.
  EXPECT_TRUE(server.running());
}

}  // namespace
