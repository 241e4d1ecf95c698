// The account, password-reset, DNS and key-pair routes over HTTP against
// the real binary, the simulated identity and mail servers and a real
// database: what reaches the identity server, what the client is answered,
// what mail goes out and what a reset link can still do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/harness.h"
#include "support/test_db.h"
#include "transport/outbound.h"

using namespace qtest;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status;
  std::string contentType;
  std::string body;
  json doc() const { return json::parse(body, nullptr, false); }
};

json envelopeOf(const std::string& message, const std::string& origin, int code) {
  return {{"message", message}, {"origin", origin}, {"code", code}};
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return status == 0 ? out : "<failed: " + command + ">";
}

class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers({"--identity", "--smtp", "--syslog"});
    db_ = new TestDatabase("accounts");
    keyDir_ = new std::string(tempDir("keypairs"));
    auto env = baseEnv(peers_->syslog());
    env["URL"] = peers_->identityURL();
    env["TLSCAFile"] = peers_->ca();
    env["MailHost"] = "localhost";
    env["MailPort"] = std::to_string(peers_->smtpPort());
    env["MailUser"] = "noreply@quillon.test";
    env["MailPassword"] = "sim-mail-secret";
    env["MailDomain"] = "quillon.test";
    env["PortalHost"] = "portal.example.com";
    env["KeyPairRecipient"] = "keys@example.com";
    env["KeyPairDir"] = *keyDir_;
    env["DNSZone"] = "example.com.";
    env["IPAAdminUser"] = "admin";
    env["IPAAdminPassword"] = "Secret123";
    for (const auto& [k, v] : db_->env()) env[k] = v;
    server_ = new ServerProcess(env);
    admin_ = new std::string;
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
    delete peers_;
    delete admin_;
    delete keyDir_;
  }
  void SetUp() override {
    resetIdentity();
    mailControl("POST", "reset", R"({"state":true})");
    db_->exec("DELETE FROM url_shortener");
  }

  // Restores the identity seed, which ends every session: the administrator
  // logs in again.
  static void resetIdentity() {
    identity("POST", "reset", R"({"state":true})");
    *admin_ = token("admin", "Secret123");
    identity("POST", "reset");
  }

  static std::string token(const std::string& user, const std::string& password) {
    Response r = http(
        server_->port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "username=" + quillon::formEncode(user) + "&password=" + quillon::formEncode(password));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("access_token", "");
  }

  static Reply call(const std::string& method, const std::string& path, const Fields& fields,
                    const std::string& bearer = *admin_, const Headers& extra = {}) {
    std::string body;
    for (const auto& [k, v] : fields)
      body += (body.empty() ? "" : "&") + quillon::formEncode(k) + "=" + quillon::formEncode(v);
    Headers h;
    if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
    h.insert(h.end(), extra.begin(), extra.end());
    std::string target = path;
    if (method == "GET") {
      target += body.empty() ? "" : "?" + body;
      body.clear();
    } else if (!body.empty()) {
      h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
    Response r = http(server_->port(), method, target, h, body);
    return {r.status, r.header("Content-Type"), r.body};
  }
  static Reply post(const std::string& path, const Fields& fields) {
    return call("POST", path, fields);
  }

  static std::string identity(const std::string& method, const std::string& what,
                              const std::string& body = "") {
    return peers_->control(peers_->identityPort(), method, what, body);
  }
  static std::string mailControl(const std::string& method, const std::string& what,
                                 const std::string& body = "") {
    return peers_->control(peers_->smtpControlPort(), method, what, body);
  }
  static void seed(const json& doc) { identity("POST", "seed", doc.dump()); }
  static void fault(const std::string& rpc, const json& f) {
    json one = f;
    one["path"] = "/ipa/session/json";
    one["rpc"] = rpc;
    seed({{"faults", json::array({one})}});
  }
  // The JSON-RPC bodies the identity server received, in order, with the
  // members in the order they were sent.
  static std::vector<ojson> rpcCalls() {
    std::vector<ojson> out;
    for (const auto& e : json::parse(identity("GET", "log")))
      if (e["path"] == "/ipa/session/json")
        out.push_back(ojson::parse(e["body"].get<std::string>()));
    return out;
  }
  static json identityLog() { return json::parse(identity("GET", "log")); }
  static json mails() { return json::parse(mailControl("GET", "state"))["messages"]; }
  // Waits (up to 15 s) for the mail workers to deliver `n` messages.
  static json waitForMails(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      json m = mails();
      if (m.size() >= n) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return mails();
  }
  static bool canLogIn(const std::string& user, const std::string& password) {
    return https(peers_->identityURL() + "/ipa/session/login_password", "POST", peers_->ca(),
                 {{"Referer", peers_->identityURL() + "/ipa"},
                  {"Content-Type", "application/x-www-form-urlencoded"}},
                 "user=" + quillon::formEncode(user) + "&password=" + quillon::formEncode(password))
               .status == 200;
  }
  // Whether the audit trail holds a record ending in `line` (or does within 10 s).
  static bool audited(const std::string& line) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      const std::string quoted = json(line).dump();
      if (readFile(peers_->dir() + "/syslog.jsonl").find(quoted.substr(1, quoted.size() - 2)) !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The 32-character short link at the end of a mail's body.
  static std::string linkIn(const json& mail, const std::string& prefix) {
    std::string raw = readFile(mail["file"]);
    std::smatch m;
    std::regex re(std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") + "([A-Za-z0-9]{32})");
    return std::regex_search(raw, m, re) ? m[1].str() : "<no link in " + raw + ">";
  }

  static Peers* peers_;
  static TestDatabase* db_;
  static ServerProcess* server_;
  static std::string* admin_;
  static std::string* keyDir_;
};
Peers* Accounts::peers_;
TestDatabase* Accounts::db_;
ServerProcess* Accounts::server_;
std::string* Accounts::admin_;
std::string* Accounts::keyDir_;

const std::string kOdd = "a \"quoted\" \\back\\slash";

TEST_F(Accounts, EachRouteSendsItsCommandsWithOptionsInOrder) {
  struct Case {
    const char* route;
    Fields fields;
    std::vector<const char*> bodies;
  } cases[] = {
      {"/addUser",
       {{"Username", "new\"user"},
        {"Fname", kOdd},
        {"Lname", "L"},
        {"FullName", "F N"},
        {"displayname", "D"},
        {"krbpasswordexpiration", "2030-01-01Z"},
        {"mail", "n@example.com"},
        {"telephonenumber", "1"},
        {"mobile", "2"},
        {"nationalID", "X\\9"}},
       {R"({"id":0,"method":"user_add/1","params":[["new\"user"],{"givenname":"a \"quoted\" \\back\\slash","sn":"L","cn":"F N","displayname":"D","loginshell":"/usr/sbin/nologin","krbpasswordexpiration":"2030-01-01Z","mail":"n@example.com","random":"true","gidnumber":"599200001","telephonenumber":"1","mobile":"2","pager":"X\\9","version":"2.235"}]})",
        R"({"id":0,"method":"group_add_member/1","params":[["svcaccounts"],{"user":["new\"user"],"version":"2.235"}]})"}},
      {"/editUser",
       {{"Username", "jdoe"}, {"Fname", kOdd}, {"FullName", "J \\ D"}, {"mail", "j@x.org"}},
       {R"({"id":0,"method":"user_mod/1","params":[["jdoe"],{"cn":"J \\ D","givenname":"a \"quoted\" \\back\\slash","mail":["j@x.org"],"mobile":[""],"pager":[""],"sn":"","telephonenumber":[""],"version":"2.235"}]})"}},
      {"/showUser",
       {{"username", "jdoe"}},
       {R"({"id":0,"method":"user_show","params":[["jdoe"],{"all":true,"version":"2.215"}]})"}},
      {"/disableUser",
       {{"Username", kOdd}},
       {R"({"id":0,"method":"user_disable/1","params":[["a \"quoted\" \\back\\slash"],{"version":"2.235"}]})"}},
      {"/dnsrecordadd",
       {{"recordName", "w\"w"}, {"record", "1.2.3.4\\"}},
       {R"({"id":0,"method":"dnsrecord_add/1","params":[["example.com.",{"__dns_name__":"w\"w"}],{"a_part_ip_address":"1.2.3.4\\","raw":true,"version":"2.235"}]})"}},
      {"/forgetpassword",
       {{"type", "1"}, {"data", kOdd}},
       {R"({"id":0,"method":"user_find/1","params":[[],{"mail":["a \"quoted\" \\back\\slash"],"version":"2.235"}]})"}},
      {"/forgetpassword",
       {{"type", "2"}, {"data", kOdd}},
       {R"({"id":0,"method":"user_find/1","params":[["a \"quoted\" \\back\\slash"],{"version":"2.235"}]})"}},
      {"/forgetpassword",
       {{"type", "3"}, {"data", "+1\"2"}},
       {R"({"id":0,"method":"user_find/1","params":[[],{"mobile":["+1\"2"],"version":"2.235"}]})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.bodies[0]);
    identity("POST", "reset");
    post(c.route, c.fields);
    std::vector<ojson> sent = rpcCalls();
    ASSERT_EQ(sent.size(), c.bodies.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].dump(), c.bodies[i]);
    for (const auto& e : identityLog()) {
      if (e["path"] != "/ipa/session/json") continue;
      bool cookie = false;
      for (const auto& h : e["headers"])
        if (h[0] == "Cookie") cookie = h[1].get<std::string>().rfind("ipa_session=", 0) == 0;
      EXPECT_TRUE(cookie) << e.dump();
    }
  }
}

TEST_F(Accounts, AddAndEditAnswerSuccessRefusalUnreadableAndUnreachable) {
  const Fields add{{"Username", "mmiller"},
                   {"Fname", "Max"},
                   {"Lname", "Miller"},
                   {"mail", "max@example.com"},
                   {"krbpasswordexpiration", ""}};
  const Fields edit{{"Username", "jdoe"}, {"Fname", "Johnny"}, {"Lname", "Doe"}};
  struct Case {
    const char* name;
    const char* route;
    Fields fields;
    json fault;  // on the route's command; null for none
    int status;
    json reply;  // null: the plain text "Error of error!!"
  } cases[] = {
      {"added", "/addUser", add, nullptr, 200,
       envelopeOf("Done, Reset Link was sent to your email", "addUser", 1000)},
      {"uid taken",
       "/addUser",
       {{"Username", "jdoe"}, {"Fname", "J"}, {"Lname", "D"}},
       nullptr,
       404,
       envelopeOf("DuplicateEntry: user with name \"jdoe\" already exists", "AddUser", 4002)},
      {"bare error",
       "/addUser",
       add,
       {{"body", R"({"result":null,"error":{"code":4321}})"}},
       404,
       envelopeOf(": ", "AddUser", 4321)},
      {"error without code",
       "/addUser",
       add,
       {{"body", R"({"result":null,"error":{}})"}},
       404,
       envelopeOf(": ", "AddUser", 0)},
      {"html",
       "/addUser",
       add,
       {{"body", "<html>oops"}, {"content_type", "text/html"}},
       400,
       nullptr},
      {"error neither null nor an object",
       "/addUser",
       add,
       {{"body", R"({"result":null,"error":"denied"})"}},
       400,
       nullptr},
      {"unreachable",
       "/addUser",
       add,
       {{"drop", true}},
       502,
       envelopeOf("Identity server cannot be reached", "addUser", 1001)},
      {"edited", "/editUser", edit, nullptr, 200, envelopeOf("Done", "editUser", 1000)},
      {"no such user",
       "/editUser",
       {{"Username", "nosuch"}, {"Fname", "x"}},
       nullptr,
       404,
       envelopeOf("NotFound: nosuch: user not found", "editUser", 4001)},
      {"nothing changes",
       "/editUser",
       {{"Username", "helpdesk"},
        {"Fname", "Helen"},
        {"Lname", "Desk"},
        {"FullName", "Helen Desk"},
        {"mail", "helpdesk@example.com"},
        {"telephonenumber", "+1 202 555 0100"}},
       nullptr,
       404,
       envelopeOf("EmptyModlist: no modifications to be performed", "editUser", 4202)},
      {"html",
       "/editUser",
       edit,
       {{"body", "<html>oops"}, {"content_type", "text/html"}},
       400,
       nullptr},
      {"unreachable",
       "/editUser",
       edit,
       {{"drop", true}},
       502,
       envelopeOf("Identity server cannot be reached", "editUser", 1001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.name);
    resetIdentity();
    if (!c.fault.is_null())
      fault(std::string(c.route) == "/addUser" ? "user_add/1" : "user_mod/1", c.fault);
    Reply r = post(c.route, c.fields);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reply.is_null()) {
      EXPECT_EQ(r.body, "Error of error!!");
      EXPECT_EQ(r.contentType, "text/plain; charset=UTF-8");
    } else {
      EXPECT_EQ(r.doc(), c.reply);
    }
  }
  // Only the added account got a link; the membership went out every time.
  EXPECT_EQ(db_->scalar("SELECT GROUP_CONCAT(related_obj) FROM url_shortener"), "mmiller");
}

TEST_F(Accounts, NewAccountGetsAWelcomeLinkThatSetsItsPassword) {
  Reply r = post("/addUser", {{"Username", "mmiller"},
                              {"Fname", "Max"},
                              {"Lname", "Miller"},
                              {"mail", "max@example.com"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json sent = waitForMails(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt_tos"], json::array({"max@example.com"}));
  std::string raw = readFile(sent[0]["file"]);
  EXPECT_NE(raw.find("Subject: Welcome to Quillon\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Welcome to Quillon\r\n Your temporary link is :\r\n "
                     "http://portal.example.com/reset/"),
            std::string::npos)
      << raw;
  const std::string link = linkIn(sent[0], "http://portal.example.com/reset/");
  EXPECT_EQ(db_->scalar("SELECT related_obj FROM url_shortener WHERE short = ?", {link}),
            "mmiller");
  json state = json::parse(identity("GET", "state"));
  bool grouped = false;
  for (const auto& g : state["groups"]) {
    if (g["cn"] == "svcaccounts")
      grouped =
          std::find(g["members"].begin(), g["members"].end(), "mmiller") != g["members"].end();
  }
  EXPECT_TRUE(grouped) << "mmiller is not a member of svcaccounts";

  Reply done = post("/resetUser", {{"key", link}, {"Password", "Fresh&Long1"}});
  EXPECT_EQ(done.doc(), envelopeOf("Done", "resetUser", 1000)) << done.body;
  EXPECT_TRUE(canLogIn("mmiller", "Fresh&Long1"));
}

TEST_F(Accounts, WelcomeMailLeavesAfterTheReplyAndNeverCarriesAnInjectedHeader) {
  mailControl("POST", "latency", R"({"ms":1000})");
  Reply r = post(
      "/addUser",
      {{"Username", "slowmail"}, {"Fname", "S"}, {"Lname", "M"}, {"mail", "slow@example.com"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(mails().size(), 0u);  // answered while the SMTP server still greets
  EXPECT_EQ(waitForMails(1).size(), 1u);
  mailControl("POST", "latency", R"({"ms":0})");

  Reply injected = post("/addUser", {{"Username", "inject"},
                                     {"Fname", "I"},
                                     {"Lname", "J"},
                                     {"mail", "i@example.com\r\nBcc: evil@example.org"}});
  EXPECT_EQ(injected.status, 200) << injected.body;
  bool reported = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reported && std::chrono::steady_clock::now() < end) {
    reported = server_->output().find(
                   "mail to i@example.com  Bcc: evil@example.org not sent: "
                   "the recipient holds a line break") != std::string::npos;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reported) << server_->output();
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(Accounts, ShowDisableAndDnsAnswers) {
  seed({{"users", {{{"uid", "bare"}, {"givenname", "B"}, {"sn", "Are"}, {"mail", "b@x.org"}}}}});
  Reply shown = post("/showUser", {{"username", "bare"}});
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body,
            R"({"message":{"Username":"bare","Firstname":"B","LastName":"Are","PhoneNo.":"",)"
            R"("NationalID":"","email":"b@x.org"},"origin":"showUser","code":1000})");
  EXPECT_EQ(post("/showUser", {{"username", "jdoe"}}).doc()["message"],
            json({{"Username", "jdoe"},
                  {"Firstname", "John"},
                  {"LastName", "Doe"},
                  {"PhoneNo.", "+12025550187"},
                  {"NationalID", "AB1234567"},
                  {"email", "jdoe@example.com"}}));
  Reply capital = post("/showUser", {{"Username", "jdoe"}});
  EXPECT_EQ(capital.status, 500);
  EXPECT_EQ(capital.doc(), envelopeOf("Error in Showing User", "showUser", 1001));

  // Refusals are not told: a missing user, a record that exists already.
  EXPECT_EQ(post("/disableUser", {{"Username", "nosuch"}}).doc(),
            envelopeOf("Done", "disableUser", 1000));
  EXPECT_EQ(post("/dnsrecordadd", {{"recordName", "www"}, {"record", "not-an-ip"}}).doc(),
            envelopeOf("Done", "dnsrecordadd", 1000));

  fault("user_disable/1", {{"drop", true}});
  Reply d = post("/disableUser", {{"Username", "jdoe"}});
  EXPECT_EQ(d.status, 200);
  ASSERT_TRUE(d.doc().is_string()) << d.body;
  EXPECT_EQ(d.doc().get<std::string>().rfind("Error", 0), 0u);
  fault("dnsrecord_add/1", {{"drop", true}});
  Reply n = post("/dnsrecordadd", {{"recordName", "www"}, {"record", "192.0.2.1"}});
  EXPECT_EQ(n.status, 400);
  ASSERT_TRUE(n.doc().is_string()) << n.body;
  EXPECT_EQ(n.doc().get<std::string>().rfind("Error", 0), 0u);
  fault("user_show", {{"drop", true}});
  EXPECT_EQ(post("/showUser", {{"username", "jdoe"}}).status, 502);
}

TEST_F(Accounts, ForgottenPasswordMailsTheFirstAddressAndAlwaysAnswers404) {
  seed({{"users",
         {{{"uid", "twomail"},
           {"givenname", "T"},
           {"sn", "M"},
           {"mobile", "+4915100000"},
           {"mail", json::array({"first@example.com", "second@example.com"})}},
          {{"uid", "twin"}, {"givenname", "Tw"}, {"sn", "In"}, {"mobile", "+4915100000"}}}}});
  struct Case {
    Fields fields;
    const char* message;
    int code;
  } cases[] = {
      {{{"type", "1"}, {"data", "second@example.com"}},
       "You will receive an email with a link to reset your password",
       1000},
      {{{"type", "2"}, {"data", "nobody-matches-this"}}, "Something goes wrong", 1001},
      {{{"type", "3"}, {"data", "+4915100000"}}, "Something goes wrong", 1001},  // two users
      {{{"type", "4"}, {"data", "x"}}, "unknown requested type", 1001},
      {{{"type", "1x"}, {"data", "x"}}, "unknown requested type", 1001},
      {{{"data", "x"}}, "unknown requested type", 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Reply r = post("/forgetpassword", c.fields);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.doc(), envelopeOf(c.message, "forgetpassword", c.code));
  }
  json sent = waitForMails(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt_tos"], json::array({"first@example.com"}));
  std::string raw = readFile(sent[0]["file"]);
  EXPECT_NE(raw.find("Subject: ResetPassword Link\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Your temporary link is :\r\n https://portal.example.com/reset/"),
            std::string::npos)
      << raw;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM url_shortener WHERE related_obj = 'twomail'"), "1");
}

TEST_F(Accounts, AResetLinkWorksOnceWithinItsHourAndSpendsTheUsersOtherLinks) {
  auto linkFor = [](const std::string& mail) {
    mailControl("POST", "reset", R"({"state":true})");
    EXPECT_EQ(post("/forgetpassword", {{"type", "1"}, {"data", mail}}).doc()["code"], 1000);
    json sent = waitForMails(1);
    return sent.empty() ? std::string() : linkIn(sent[0], "https://portal.example.com/reset/");
  };
  const std::string first = linkFor("jdoe@example.com");
  const std::string second = linkFor("jdoe@example.com");
  const std::string helpdesk = linkFor("helpdesk@example.com");
  const std::string late = linkFor("helpdesk@example.com");
  db_->exec("UPDATE url_shortener SET expiration = NOW() - INTERVAL 1 SECOND WHERE short = ?",
            {late});
  const json expired = envelopeOf("Link has been expired", "resetUser", 1001);
  const json done = envelopeOf("Done", "resetUser", 1000);

  Reply r = post("/resetUser", {{"key", first}, {"Password", "N3w&Long!"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.doc(), done);
  EXPECT_TRUE(canLogIn("jdoe", "N3w&Long!"));
  EXPECT_FALSE(canLogIn("jdoe", "Passw0rd!"));
  std::vector<ojson> sent = rpcCalls();
  ASSERT_GE(sent.size(), 2u);
  ojson pw = sent[sent.size() - 2], exp = sent.back();
  EXPECT_EQ(
      pw.dump(),
      R"({"id":0,"method":"user_mod/1","params":[["jdoe"],{"userpassword":"N3w&Long!","version":"2.235"}]})");
  EXPECT_TRUE(std::regex_match(exp["params"][1]["krbpasswordexpiration"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dZ)")));

  struct Case {
    const char* name;
    std::string key;
  } cases[] = {{"spent", first},
               {"another link of the same user", second},
               {"past its hour", late},
               {"never issued", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
               {"empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply e = post("/resetUser", {{"key", c.key}, {"Password", "Other&Long1"}});
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.doc(), expired);
  }
  EXPECT_TRUE(canLogIn("jdoe", "N3w&Long!"));
  // Another user's link is untouched.
  EXPECT_EQ(post("/resetUser", {{"key", helpdesk}, {"Password", "Help&Long1"}}).doc(), done);
}

TEST_F(Accounts, ARefusedPasswordKeepsTheLinkAndAnEndedAdminSessionIsRenewed) {
  ASSERT_EQ(post("/forgetpassword", {{"type", "2"}, {"data", "jdoe"}}).doc()["code"], 1000);
  json sent = waitForMails(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string link = linkIn(sent[0], "https://portal.example.com/reset/");

  Reply shortOne = post("/resetUser", {{"key", link}, {"Password", "short"}});
  EXPECT_EQ(shortOne.status, 404);
  EXPECT_EQ(shortOne.doc(), envelopeOf("DatabaseError: Constraint violation: Password is too short",
                                       "resetUser", 4203));
  EXPECT_TRUE(canLogIn("jdoe", "Passw0rd!"));

  // The administrator's stored session ends (idle timeout); the link still works.
  seed({{"end_sessions", {"admin"}}});
  identity("POST", "reset");
  Reply r = post("/resetUser", {{"key", link}, {"Password", "Long&Enough1"}});
  EXPECT_EQ(r.doc(), envelopeOf("Done", "resetUser", 1000)) << r.body;
  json log = identityLog();
  EXPECT_TRUE(canLogIn("jdoe", "Long&Enough1"));
  EXPECT_TRUE(audited("Recieved Login request from: 127.0.0.1"));
  std::vector<std::string> steps;
  for (const auto& e : log) {
    std::string step = e["path"].get<std::string>() == "/ipa/session/login_password"
                           ? "login " + e["body"].get<std::string>()
                           : json::parse(e["body"].get<std::string>())["method"].get<std::string>();
    steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"user_mod/1", "login password=Secret123&user=admin",
                                             "user_mod/1", "user_mod/1"}));
  // Both changes went with the fresh session, not the ended one.
  auto cookieOf = [](const json& e) {
    for (const auto& h : e["headers"])
      if (h[0] == "Cookie") return h[1].get<std::string>();
    return std::string();
  };
  EXPECT_NE(cookieOf(log[0]), cookieOf(log[2]));
  EXPECT_EQ(cookieOf(log[2]), cookieOf(log[3]));
}

TEST_F(Accounts, TwoRedemptionsAtOnceChangeThePasswordOnce) {
  ASSERT_EQ(post("/forgetpassword", {{"type", "2"}, {"data", "jdoe"}}).doc()["code"], 1000);
  json sent = waitForMails(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string link = linkIn(sent[0], "https://portal.example.com/reset/");
  identity("POST", "latency", R"({"ms":300})");
  identity("POST", "reset");
  Reply a{}, b{};
  std::thread one([&] { a = post("/resetUser", {{"key", link}, {"Password", "First&Long1"}}); });
  std::thread two([&] { b = post("/resetUser", {{"key", link}, {"Password", "Second&Long1"}}); });
  one.join();
  two.join();
  identity("POST", "latency", R"({"ms":0})");
  std::multiset<std::string> messages{a.doc()["message"], b.doc()["message"]};
  EXPECT_EQ(messages, (std::multiset<std::string>{"Done", "Link has been expired"}));
  int passwordChanges = 0;
  for (const auto& c : rpcCalls())
    if (c["params"][1].contains("userpassword")) ++passwordChanges;
  EXPECT_EQ(passwordChanges, 1);
}

TEST_F(Accounts, VerifyUserAsksWithTheAdministrativeAccount) {
  struct Case {
    const char* name;
    int status;
    json reply;
  } cases[] = {
      {"jdoe", 404, envelopeOf("User Found", "VerifyUser", 1001)},
      {"JDoe", 200, envelopeOf("User Not Found", "VerifyUser", 1000)},
      {"nosuch", 200, envelopeOf("User Not Found", "VerifyUser", 1000)},
      {"", 404, "User NOT Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r =
        call("GET", "/verifyUser", {{"Username", c.name}}, "", {{"X-Real-IP", "198.51.100.4"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.doc(), c.reply);
  }
  json log = identityLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["body"], "password=Secret123&user=admin");
  EXPECT_TRUE(audited("Recieved Login request from: 198.51.100.4"));
}

TEST_F(Accounts, KeyPairIsOneRsaPairInPrivateFilesAndOnlyItsPublicHalfIsAnswered) {
  const std::string customer = token("jdoe", "Passw0rd!");
  Reply r = call("GET", "/SSHKeyGen", {}, customer);
  ASSERT_EQ(r.status, 200) << r.body;
  json doc = r.doc();
  EXPECT_EQ(doc["origin"], "SSHKeyGen");
  EXPECT_EQ(doc["code"], 1000);
  const std::string pub = doc["message"];
  EXPECT_EQ(pub.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(r.body.find("PRIVATE"), std::string::npos);

  json sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt_tos"], json::array({"keys@example.com"}));
  std::string raw = readFile(sent[0]["file"]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      raw, m,
      std::regex(R"(filename=([a-dA-Pe-t0-9]{20})-public\.pem[\s\S]*filename=\1-private\.pem)")))
      << raw;
  const std::string base = *keyDir_ + "/" + m[1].str();
  const std::string pubPath = base + "-public.pem", privPath = base + "-private.pem";
  EXPECT_EQ(readFile(pubPath), pub);
  for (const std::string& path : {pubPath, privPath}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_EQ(readFile(privPath).rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_NE(run("openssl rsa -in " + privPath + " -check -noout 2>&1").find("RSA key ok"),
            std::string::npos);
  EXPECT_NE(run("openssl pkey -pubin -in " + pubPath + " -noout -text").find("(3072 bit)"),
            std::string::npos);
  EXPECT_EQ(run("openssl rsa -in " + privPath + " -pubout 2>/dev/null"), pub);

  // Two requests, two pairs.
  Reply again = call("GET", "/SSHKeyGen", {}, customer);
  EXPECT_NE(again.doc()["message"], pub);
}

TEST_F(Accounts, AKeyPairThatCannotBeMailedIsAFailureWithoutThePrivateKey) {
  mailControl("POST", "seed", R"({"reject_recipients":["keys@example.com"]})");
  Reply r = call("GET", "/SSHKeyGen", {}, token("jdoe", "Passw0rd!"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.doc(), envelopeOf("Key pair could not be mailed", "SSHKeyGen", 1001));
  EXPECT_NE(server_->output().find("mail to keys@example.com not sent: "), std::string::npos);
}

}  // namespace
