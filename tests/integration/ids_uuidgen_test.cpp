// POST "/uuidgen" as a client sees it, and the rows it leaves behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/harness.h"
#include "support/test_db.h"
#include "transport/outbound.h"

namespace {

// Version 4 in lower case: the third group starts with the version digit 4, the fourth with 8, 9,
// a or b for the variant.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// No value sends an empty body, while an empty string sends "resource=", so a missing field and an
// empty one are separate cases.
qtest::Response postUuidgen(int port, const std::optional<std::string>& resource) {
  std::string body = resource ? "resource=" + quillon::formEncode(*resource) : "";
  return qtest::http(port, "POST", "/uuidgen",
                     {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
}

class Uuidgen : public ::testing::Test {
 protected:
  // One server, log sink and database serve the whole suite. The sink and the database come first
  // because the server's environment is built from them.
  static void SetUpTestSuite() {
    dir_ = qtest::tempDir("uuidgen");
    sink_ = new qtest::SyslogSink(dir_ + "/log.sock");
    db_ = new qtest::TestDatabase("uuidgen");
    auto env = qtest::baseEnv(sink_->path());
    for (const auto& [k, v] : db_->env()) env[k] = v;
    server_ = new qtest::ServerProcess(env);
  }
  static void TearDownTestSuite() {
    // The server goes first, as it still uses the database and the sink.
    delete server_;
    delete db_;
    delete sink_;
  }
  static std::string dir_;
  static qtest::SyslogSink* sink_;
  static qtest::TestDatabase* db_;
  static qtest::ServerProcess* server_;
};
std::string Uuidgen::dir_;
qtest::SyslogSink* Uuidgen::sink_ = nullptr;
qtest::TestDatabase* Uuidgen::db_ = nullptr;
qtest::ServerProcess* Uuidgen::server_ = nullptr;

TEST_F(Uuidgen, NamesOfThreeBytesOrMoreGetARecordedIdentifier) {
  const std::string kShort = "resource name should be at least 3 characters!";
  struct Case {
    std::optional<std::string> resource;
    bool issued;
  } cases[] = {
      {std::string("ab"), false},
      {std::string("abc"), true},
      {std::string("\xC3\xA9\xC3\xA9"), true},  // two letters, four bytes
      {std::string("\xC3\xA9"), false},         // one letter, two bytes
      {std::string(""), false},
      {std::nullopt, false},
      {std::string("o'brien\"; --"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource.value_or("(no field)"));
    // The tests share one table, so a refused name is checked by comparing the count before and
    // after, not against zero.
    std::string before = db_->scalar("SELECT COUNT(*) FROM uuid");
    qtest::Response r = postUuidgen(server_->port(), c.resource);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    // ordered_json keeps the keys as they came, which the check on the first key needs. Plain json
    // sorts them and would put "code" first.
    auto j = nlohmann::ordered_json::parse(r.body);
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j.begin().key(), "message");
    EXPECT_EQ(j["origin"], "uuidgen");
    if (!c.issued) {
      EXPECT_EQ(r.body, "{\"message\":\"" + kShort + "\",\"origin\":\"uuidgen\",\"code\":1001}");
      EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM uuid"), before);
      continue;
    }
    EXPECT_EQ(j["code"], 1000);
    std::string id = j["message"];
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    // The name is read back through the identifier just issued, so the quotes and dashes of the
    // last case must have been stored unchanged.
    EXPECT_EQ(db_->scalar("SELECT resource FROM uuid WHERE uuid = ?", {id}), *c.resource);
    // The database compares its own clock with the stored date, so the clock of the test process
    // plays no part.
    EXPECT_EQ(db_->scalar("SELECT ABS(TIMESTAMPDIFF(SECOND, NOW(), creation_date)) < 5 FROM uuid "
                          "WHERE uuid = ?",
                          {id}),
              "1");
  }
}

TEST_F(Uuidgen, TheSameNameTwiceGivesTwoIdentifiersAndTwoRows) {
  auto a = nlohmann::json::parse(postUuidgen(server_->port(), "APIGW-Ovirt").body);
  auto b = nlohmann::json::parse(postUuidgen(server_->port(), "APIGW-Ovirt").body);
  ASSERT_EQ(a["code"], 1000);
  ASSERT_EQ(b["code"], 1000);
  EXPECT_NE(a["message"], b["message"]);
  // Exactly 2 holds because no other test stores this name: the one below sends it to a server
  // that has no database to write to.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM uuid WHERE resource = 'APIGW-Ovirt'"), "2");
}

TEST_F(Uuidgen, AnUnreachableDatabaseIsReportedWithStatus200) {
  auto env = qtest::baseEnv(sink_->path());
  // Points a second server at a port with no database behind it, leaving the suite's own server as
  // it was.
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(qtest::freePort());
  env["MySQLPASS"] = "secret-that-must-not-show";
  qtest::ServerProcess down(env);
  qtest::Response r = postUuidgen(down.port(), "APIGW-Ovirt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Error in DB Layer","origin":"uuidgen","code":1001})");
  // The password must not turn up in what the process prints while it reports the failed
  // connection.
  EXPECT_EQ(down.output().find("secret-that-must-not-show"), std::string::npos);
}

}  // namespace
