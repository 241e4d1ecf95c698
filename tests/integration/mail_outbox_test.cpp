// Mail that outlives its request, over the real binary, the simulated
// identity and mail servers and a real database: a mail posted while the
// mail server is down goes out after a restart, and instances sharing one
// database send each mail once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/harness.h"
#include "support/test_db.h"
#include "transport/outbound.h"

using namespace qtest;
using json = nlohmann::json;

namespace {

class MailOutbox : public ::testing::Test {
 protected:
  // Peers and database last for the suite, while each test starts its own servers, since
  // restarting them and running two at once is what is tested.
  static void SetUpTestSuite() {
    peers_ = new Peers({"--identity", "--smtp", "--syslog"});
    db_ = new TestDatabase("outbox");
  }
  static void TearDownTestSuite() {
    delete db_;
    delete peers_;
  }
  // Rows outlive the servers by design, so a mail left by one test would be sent by a server of
  // the next. The table is emptied to prevent that.
  void SetUp() override {
    peers_->control(peers_->identityPort(), "POST", "reset", R"({"state":true})");
    peers_->control(peers_->smtpControlPort(), "POST", "reset", R"({"state":true})");
    db_->exec("DELETE FROM mail_outbox");
  }

  // A server whose mail goes to `mailPort`.
  static std::unique_ptr<ServerProcess> server(int mailPort) {
    auto env = baseEnv(peers_->syslog());
    env["URL"] = peers_->identityURL();
    env["TLSCAFile"] = peers_->ca();
    env["MailHost"] = "localhost";
    env["MailPort"] = std::to_string(mailPort);
    env["MailUser"] = "noreply@quillon.test";
    env["MailPassword"] = "sim-mail-secret";
    env["MailDomain"] = "quillon.test";
    env["PortalHost"] = "portal.example.com";
    // Every server made here gets the same database settings, so a later or second one finds the
    // mails that another has stored.
    for (const auto& [k, v] : db_->env()) env[k] = v;
    return std::make_unique<ServerProcess>(env);
  }
  static json mails() {
    return json::parse(peers_->control(peers_->smtpControlPort(), "GET", "state"))["messages"];
  }
  // Polls for up to 10 s, because the lines about sending a mail can appear after the request that
  // caused it was answered.
  static bool outputHas(const ServerProcess& s, const std::string& text) {
    return eventually([&] { return s.output().find(text) != std::string::npos; },
                      std::chrono::seconds(10));
  }

  static Peers* peers_;
  static TestDatabase* db_;
};
Peers* MailOutbox::peers_;
TestDatabase* MailOutbox::db_;

TEST_F(MailOutbox, AWelcomeMailPostedWhileTheMailServerIsDownGoesOutAfterARestart) {
  // The mail port has nobody listening, so the server runs normally and just its attempts to send
  // fail.
  auto down = server(freePort());
  Response login =
      http(down->port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
           "username=admin&password=Secret123");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string token = json::parse(login.body)["access_token"];
  Response added = http(
      down->port(), "POST", "/addUser",
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/x-www-form-urlencoded"}},
      "Username=later&Fname=L&Lname=T&mail=later%40example.com");
  ASSERT_EQ(added.status, 200) << added.body;
  // The reply already reports success although no mail could go out: the request does not wait for
  // the sending.
  EXPECT_EQ(json::parse(added.body)["message"], "Done, Reset Link was sent to your email");
  // Waits for the first attempt to fail and for the retry to be announced, so that the process is
  // ended while the mail is waiting and not before it was tried.
  ASSERT_TRUE(outputHas(*down, "mail to later@example.com not sent: ")) << down->output();
  EXPECT_TRUE(outputHas(*down, "; trying again in 5 s")) << down->output();
  down->kill();

  // A new process knows nothing of the request. It can learn of the mail from the shared database
  // alone, and this time its mail port works.
  auto up = server(peers_->smtpPort());
  // 20 s leaves room for the start of the process and for the 5 s announced before the next
  // attempt.
  ASSERT_TRUE(eventually([] { return mails().size() == 1; }, std::chrono::seconds(20)))
      << up->output();
  json sent = mails()[0];
  EXPECT_EQ(sent["rcpt_tos"], json::array({"later@example.com"}));
  // The link's code is made by the server, so it is looked up by the new user's name and then
  // searched for in the delivered file.
  const std::string link =
      db_->scalar("SELECT short FROM url_shortener WHERE related_obj = ?", {std::string("later")});
  EXPECT_NE(readFile(sent["file"]).find("http://portal.example.com/reset/" + link),
            std::string::npos);
  // Polled, because the mail server can have the message a little before the row is deleted.
  EXPECT_TRUE(eventually([] { return db_->scalar("SELECT COUNT(*) FROM mail_outbox") == "0"; },
                         std::chrono::seconds(5)));
}

TEST_F(MailOutbox, InstancesOnOneDatabaseSendEachMailOnce) {
  // Slows the mail server down, so that each sending takes longer and the work of the two
  // instances overlaps.
  peers_->control(peers_->smtpControlPort(), "POST", "latency", R"({"ms":20})");
  // Both instances are started before any mail is stored, so both are there to compete for the
  // same rows.
  auto a = server(peers_->smtpPort());
  auto b = server(peers_->smtpPort());
  constexpr int kMails = 40;
  // Writes the rows directly, due at once and valid for an hour, so neither a retry wait nor an
  // expiry affects the result.
  for (int i = 0; i < kMails; ++i)
    db_->exec(
        "INSERT INTO mail_outbox (recipient, subject, body, created, expires_at, next_attempt) "
        "VALUES (?, 'ResetPassword Link', 'link', NOW(), NOW() + INTERVAL 1 HOUR, NOW())",
        {"u" + std::to_string(i) + "@example.com"});
  // Uses >= and not ==, so a mail sent twice cannot carry the count past the goal unseen and leave
  // the wait to time out. The exact count is checked after the pause.
  ASSERT_TRUE(eventually([] { return mails().size() >= kMails; }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // room for a second sending
  json sent = mails();
  // The total alone is not enough: one mail sent twice and another lost would still make 40, but
  // just 39 different recipients.
  std::set<std::string> recipients;
  for (const auto& m : sent) recipients.insert(m["rcpt_tos"][0].get<std::string>());
  EXPECT_EQ(sent.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(recipients.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM mail_outbox"), "0");
}

}  // namespace
