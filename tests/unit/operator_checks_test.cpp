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

// Checks what an operator is told about a bad setup. The settings tests pass the config text and
// the environment to loadSettingsFrom as plain values, and get back either settings or one error
// text; lines it merely ignores go into an optional list of warnings. The audit test sets the
// process's socket paths with configureAudit and then calls auditProblem while the sockets go from
// missing to bound to full, where an empty answer means that records can be taken.
TEST(SettingsProblems, AllInOneMessageWithoutValues) {
  // Two mandatory settings are absent and three numbers are bad, so a loader that stopped at the
  // first problem would fail the loop below.
  auto bad =
      loadSettingsFrom("", {{"HTTPThreads", "many"}, {"MySQLPoolSize", "0"}, {"MailPort", "smtp"}});
  ASSERT_FALSE(bad.ok());
  const std::string& text = bad.error().text;
  for (const char* named : {"missing mandatory settings JWTSecret, CipherKey", "HTTPThreads",
                            "MySQLPoolSize", "MailPort"})
    EXPECT_NE(text.find(named), std::string::npos) << text;

  // JWTSecret is good here, which leaves CipherKey, 12 bytes long, as the only problem. Comparing
  // the whole text also shows that the value isn't repeated in it.
  auto shortKey =
      loadSettingsFrom("", {{"JWTSecret", std::string(32, 'j')}, {"CipherKey", "secret-short"}});
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().text,
            "setting CipherKey must be exactly 32 bytes (generate one with: openssl rand "
            "-base64 24 (32 characters))");
}

// Keys anyone could know are refused, each naming its setting and how to
// make a good one, never the value.
TEST(SettingsProblems, WeakAndPlaceholderSecretsAreRefused) {
  // A valid base for the cases: each one changes or adds a setting, so a refusal can only come
  // from that change.
  const std::string jwt(32, 'j'), key(32, 'k');
  struct Case {
    std::map<std::string, std::string> change;
    std::string said;  // "" = accepted
  };
  // The two long placeholders have 37 and 32 bytes and so pass the length rules; they must be
  // refused for what they say. "Change-Me" and "changeme" show that neither case nor the hyphen
  // matters, and /33 is one more than an IPv4 prefix can have.
  for (const Case& c : {
           // The unchanged base must load, or the refusals below would prove nothing.
           Case{{}, ""},
           Case{{{"JWTSecret", std::string(31, 'j')}},
                "setting JWTSecret must be at least 32 bytes (generate one with: openssl rand "
                "-base64 48)"},
           Case{{{"JWTSecret", "change-me-long-random-text-0123456789"}},
                "setting JWTSecret still holds the example's placeholder; set the real one "
                "(generate one with: openssl rand -base64 48)"},
           Case{{{"CipherKey", "change-me-exactly-32-bytes-long!"}},
                "setting CipherKey still holds the example's placeholder"},
           Case{{{"MySQLPASS", "Change-Me"}}, "setting MySQLPASS still holds the example's"},
           Case{{{"MailPassword", "changeme"}}, "setting MailPassword still holds the example's"},
           Case{{{"MySQLPASS", "a real password"}}, ""},
           Case{{{"LogFormat", "xml"}}, "setting LogFormat must be text or json"},
           Case{{{"LogLevel", "loud"}}, "setting LogLevel must be debug, info, warn or error"},
           Case{{{"ShutdownGrace", "soon"}}, "setting ShutdownGrace must be a whole number"},
           Case{{{"MetricsAllow", "10.0.0.0/33"}},
                "setting MetricsAllow: \"10.0.0.0/33\" is no address or CIDR block"},
       }) {
    std::map<std::string, std::string> env{{"JWTSecret", jwt}, {"CipherKey", key}};
    for (const auto& [k, v] : c.change) env[k] = v;
    auto s = loadSettingsFrom("", env);
    if (c.said.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.said;
    // A search, not a comparison, because some cases give only the start of the message.
    EXPECT_NE(s.error().text.find(c.said), std::string::npos) << s.error().text;
    for (const auto& [k, v] : c.change) {
      // The message for MetricsAllow quotes its value on purpose, and the grace time and log
      // settings are no secrets. For the other settings the value must not appear.
      if (k != "ShutdownGrace" && k != "MetricsAllow" && k.find("Log") != 0) {
        EXPECT_EQ(s.error().text.find(v), std::string::npos) << "the value was shown";
      }
    }
  }
}

TEST(SettingsProblems, FileLinesThatAreNoSettingsAreWarnings) {
  std::vector<std::string> warnings;
  auto s = loadSettingsFrom("# comment\n\nJWTSecret = " + std::string(32, 'x') +
                                "\njwtsecret = y\nno equals sign\n = value\nColour = blue\n"
                                "CipherKey = " +
                                std::string(32, 'k') + "\n",
                            {}, &warnings);
  ASSERT_TRUE(s.ok()) << s.error().text;
  // Names are case-sensitive: the later `jwtsecret = y` did not replace the value.
  EXPECT_EQ(s->JWTSecret, std::string(32, 'x'));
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
  // One byte less than the array, which was zeroed above, so the path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The caller closes the descriptor; until then, whatever is sent stays in the queue.
  return fd;
}

TEST(AuditProblem, NamesMissingSocketsAndAFullQueue) {
  std::string dir = qtest::tempDir("probe");
  // Neither path exists yet, so both must be named, in the order given.
  configureAudit({dir + "/a.sock", dir + "/b.sock"});
  std::string missing = auditProblem();
  EXPECT_NE(missing.find(dir + "/a.sock, " + dir + "/b.sock"), std::string::npos) << missing;
  EXPECT_NE(missing.find("SyslogSockets"), std::string::npos) << missing;

  int daemon = boundSocket(dir + "/b.sock");
  // One working socket is enough: a.sock is still missing, yet there is no problem to report.
  EXPECT_EQ(auditProblem(), "") << "the second path takes records";

  // Fill the daemon's queue from a writer of our own.
  int writer = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir + "/b.sock").c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Without this the send that finds the queue full would block for good, as nobody reads. Now it
  // fails, which ends the loop; the count is only an upper limit.
  fcntl(writer, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 100000 && send(writer, "x", 1, 0) == 1; ++i) {
  }
  // With a.sock missing and b.sock full, no path is left that takes a record.
  std::string full = auditProblem();
  EXPECT_NE(full.find(dir + "/b.sock"), std::string::npos) << full;
  EXPECT_NE(full.find("queue is full"), std::string::npos) << full;
  close(writer);
  close(daemon);
}

}  // namespace
