// The operator's checks without a server: every settings problem in one
// message, warnings for config lines that are no settings, and the audit
// readiness probe against real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "app/settings.h"
#include "audit/audit.h"
#include "support/harness.h"

using namespace quillon;

namespace {

TEST(SettingsProblems, AllInOneMessageWithoutValues) {
  auto bad =
      loadSettingsFrom("", {{"HTTPThreads", "many"}, {"MySQLPoolSize", "0"}, {"MailPort", "smtp"}});
  ASSERT_FALSE(bad.ok());
  const std::string& text = bad.error().text;
  for (const char* named : {"missing mandatory settings JWTSecret, CipherKey", "HTTPThreads",
                            "MySQLPoolSize", "MailPort"})
    EXPECT_NE(text.find(named), std::string::npos) << text;

  auto shortKey = loadSettingsFrom("", {{"JWTSecret", "x"}, {"CipherKey", "secret-short"}});
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().text, "setting CipherKey must be exactly 32 bytes");
}

TEST(SettingsProblems, FileLinesThatAreNoSettingsAreWarnings) {
  std::vector<std::string> warnings;
  auto s = loadSettingsFrom(
      "# comment\n\nJWTSecret = x\njwtsecret = y\nno equals sign\n = value\nColour = blue\n"
      "CipherKey = " +
          std::string(32, 'k') + "\n",
      {}, &warnings);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->JWTSecret, "x");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "line 4: unknown setting \"jwtsecret\", ignored (did you mean JWTSecret?)",
                "line 5: not a \"Name = value\" line, ignored",
                "line 6: not a \"Name = value\" line, ignored",
                "line 7: unknown setting \"Colour\", ignored",
            }));
}

// A datagram socket bound at `path` that nobody reads.
int boundSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

TEST(AuditProblem, NamesMissingSocketsAndAFullQueue) {
  std::string dir = qtest::tempDir("probe");
  configureAudit({dir + "/a.sock", dir + "/b.sock"});
  std::string missing = auditProblem();
  EXPECT_NE(missing.find(dir + "/a.sock, " + dir + "/b.sock"), std::string::npos) << missing;
  EXPECT_NE(missing.find("SyslogSockets"), std::string::npos) << missing;

  int daemon = boundSocket(dir + "/b.sock");
  EXPECT_EQ(auditProblem(), "") << "the second path takes records";

  // Fill the daemon's queue from a writer of our own.
  int writer = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir + "/b.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  fcntl(writer, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 100000 && send(writer, "x", 1, 0) == 1; ++i) {
  }
  std::string full = auditProblem();
  EXPECT_NE(full.find(dir + "/b.sock"), std::string::npos) << full;
  EXPECT_NE(full.find("queue is full"), std::string::npos) << full;
  close(writer);
  close(daemon);
}

}  // namespace
