// What the operator sees: the health routes, start-up errors that say what
// to fix, and the access log on standard output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"
#include "support/test_db.h"

using namespace qtest;
using nlohmann::json;

namespace {

// Starts servers and one-off commands with altered environments and judges them by what an
// operator can observe: HTTP replies, exit status, standard output and standard error. Access log
// entries are told from other JSON output by their duration_ms field, so tests that read them need
// the JSON log format. Output of a running server is polled up to a deadline, because it may trail
// the reply. For the shutdown test a small TCP peer plays the identity server and holds a login
// open while the process is signalled.
std::vector<json> accessLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("duration_ms")) lines.push_back(j);
  }
  return lines;
}

// Replaces any existing file and closes it before returning. The path comes back so that a call
// can serve directly as a setting's value.
std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

TEST(Health, AliveAndReadyAndWhatIsDown) {
  std::string dir = tempDir("health");
  SyslogSink sink(dir + "/log.sock");
  TestDatabase db("health");
  auto env = baseEnv(sink.path());
  // The test database's settings replace those of the base environment.
  for (const auto& [k, v] : db.env()) env[k] = v;
  ServerProcess up(env);

  Response alive = http(up.port(), "GET", "/healthz");
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, R"({"status":"alive"})");
  Response ready = http(up.port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  // Compared as text, which pins the order of the keys as well as their values. The node reported
  // is the MySQLHOST setting.
  EXPECT_EQ(ready.body, R"({"status":"ready","checks":{"database":"ok","audit":"ok"},)"
                        R"("database_node":")" +
                            db.settings().MySQLHOST + R"("})");
  // Waits for the message instead of looking once, since it arrives through a socket from another
  // process.
  EXPECT_TRUE(sink.waitFor("Recieved request from: 127.0.0.1\n")) << "not through the middleware";

  // Nothing listens on the database port: not ready, and it says why.
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(freePort());
  // A recognisable password, so the check below can tell whether it leaked into the reply.
  env["MySQLPASS"] = "pass-that-must-not-show";
  ServerProcess noDb(env);
  Response down = http(noDb.port(), "GET", "/readyz");
  EXPECT_EQ(down.status, 503);
  json body = json::parse(down.body);
  EXPECT_EQ(body["status"], "not ready");
  // The sink is still up: one failed check must not change what the other reports.
  EXPECT_EQ(body["checks"]["audit"], "ok");
  EXPECT_NE(body["checks"]["database"], "ok");
  EXPECT_FALSE(body["checks"]["database"].get<std::string>().empty());
  EXPECT_EQ(down.body.find("pass-that-must-not-show"), std::string::npos);
  EXPECT_EQ(http(noDb.port(), "GET", "/healthz").status, 200) << "alive needs no database";
}

TEST(Startup, ErrorsNameWhatToFix) {
  std::string dir = tempDir("startup");
  SyslogSink sink(dir + "/log.sock");
  // One port serves all the cases, since each run is expected to end before it listens.
  const std::string port = std::to_string(freePort());
  // One faulty start: the arguments, the settings changed from the base environment, and the
  // pieces of text that must show up.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> change;  // "" erases
    std::vector<std::string> said;              // on standard output or error
  };
  const std::string missingConf = dir + "/no-such.conf";
  // The port cases test both edges of the range 1 to 65535 with 0 and 65536. The two cases with
  // bad keys expect both to be reported by a single run, so an operator need not fix them one at a
  // time.
  for (const Case& c : {
           Case{"port not a number", {"127.0.0.1", "http"}, {}, {R"(port \"http\")", "1 to 65535"}},
           Case{"port zero", {"127.0.0.1", "0"}, {}, {R"(port \"0\")"}},
           Case{"port too large", {"127.0.0.1", "65536"}, {}, {R"(port \"65536\")"}},
           Case{"both keys missing",
                {"127.0.0.1", port},
                {{"JWTSecret", ""}, {"CipherKey", ""}},
                {"JWTSecret, CipherKey"}},
           Case{"placeholder and short keys",
                {"127.0.0.1", port},
                {{"JWTSecret", "too-short"}, {"CipherKey", "change-me-exactly-32-bytes-long!"}},
                {"JWTSecret must be at least 32 bytes", "CipherKey still holds the example's",
                 "openssl rand"}},
           Case{"config file missing",
                {"127.0.0.1", port},
                {{"QUILLON_CONFIG", missingConf}},
                {"QUILLON_CONFIG names " + missingConf, "No such file"}},
           Case{"CA file missing",
                {"127.0.0.1", port},
                {{"TLSCAFile", dir + "/no-such-ca.pem"}},
                {"start-up: ", dir + "/no-such-ca.pem"}},
           Case{"no syslog socket",
                {"127.0.0.1", port},
                {{"SyslogSockets", dir + "/gone.sock"}},
                {" Unix syslog delivery error\n", "tried " + dir + "/gone.sock", "SyslogSockets"}},
       }) {
    SCOPED_TRACE(c.what);
    auto env = baseEnv(sink.path());
    for (const auto& [k, v] : c.change) env[k] = v;
    ExitResult r = runToExit(c.args, env);
    EXPECT_EQ(r.status, 1);
    // Both streams are joined for the search, so a case does not depend on which one carries the
    // message.
    for (const auto& text : c.said)
      EXPECT_NE((r.out + r.err).find(text), std::string::npos) << r.out << r.err;
    // A faulty start must fail before the server announces itself.
    EXPECT_EQ(r.out.find("http server started"), std::string::npos);
  }
}

// The commands an operator types first need no syslog and say what is
// wrong; every other argument list keeps the wrong-usage answer.
TEST(CommandLine, VersionHelpAndCheckConfigNeedNoSyslog) {
  std::string dir = tempDir("cli");
  // Nothing listens on this path; a command that needed syslog would fail here.
  auto env = baseEnv(dir + "/no-syslog-here.sock");
  // Copied before the faults go in, so the good cases keep valid settings. The copy then mixes two
  // bad settings, which are errors, with an unknown name in the file, which is a warning.
  auto bad = env;
  bad["JWTSecret"] = "short";
  bad["MetricsAllow"] = "not-an-address";
  bad["QUILLON_CONFIG"] = writeFile(dir + "/q.conf", "Colour = blue\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::vector<std::string> said;  // on standard output, in this order
  };
  // The last case has extra words after check-config and must fall through to the usage answer.
  for (const Case& c : {
           Case{{"--version"}, env, 0, {"Quillon-API 0.1\n"}},
           Case{{"--help"}, env, 0, {"quillon-api ADDRESS PORT", "check-config", "--version"}},
           Case{{"check-config"}, env, 0, {"ok\n"}},
           Case{{"check-config"},
                bad,
                1,
                {"warning: " + dir + "/q.conf line 1: unknown setting \"Colour\"",
                 "setting JWTSecret must be at least 32 bytes", "\nsetting MetricsAllow: "}},
           Case{{"check-config", "now", "please"}, env, 1, {"Wrong Usage:\n\t ./CMD IP Port\n"}},
       }) {
    // The argument count is in the label because check-config appears with one argument and with
    // three.
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    ExitResult r = runToExit(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Each search starts where the previous text was found, which enforces the order. It starts at
    // the beginning of that match, not behind it.
    size_t at = 0;
    for (const auto& text : c.said) {
      at = r.out.find(text, at);
      // Ends the test on a miss, since npos is no place to continue the search from.
      ASSERT_NE(at, std::string::npos) << text << " in\n" << r.out;
    }
    // Picks out the faulty check-config run: errors and "ok" must not appear together.
    if (c.status == 1 && c.args.size() == 1) {
      EXPECT_EQ(r.out.find("ok\n"), std::string::npos) << r.out;
    }
    // The wrong-usage case is left out, as the promise of needing no syslog covers the single-word
    // commands.
    if (c.args.size() == 1) {
      EXPECT_EQ(r.err.find("syslog"), std::string::npos) << r.err;
    }
  }
}

// Every line on standard output has the same time stamp and a level; in
// the JSON format each is one object, the console texts unchanged inside.
TEST(LogFormat, TextAndJsonLinesCarryTimeAndLevel) {
  std::string dir = tempDir("logfmt");
  SyslogSink sink(dir + "/log.sock");
  // Exactly three digits of milliseconds and a Z for UTC; regex_match makes the whole stamp fit.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    auto env = baseEnv(sink.path());
    env["LogFormat"] = format;
    ServerProcess server(env);
    // %0A decodes to a line feed. Written out raw, it would break the log entry into two lines.
    http(server.port(), "GET", "/no/such%0Apath");
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually(
        [&] {
          std::istringstream in(server.output());
          // Each poll reads the whole output again, so lines from the previous attempt have to go.
          lines.clear();
          for (std::string l; std::getline(in, l);) lines.push_back(l);
          // Other lines (a run of the job, the mail outbox) may follow it.
          for (const std::string& l : lines)
            if (l.find("such") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(5)))
        << server.output();
    // Set by whichever line carries the start message, as other lines may come before or after it.
    bool started = false;
    for (const auto& line : lines) {
      if (format == "text") {
        std::smatch m;
        // Takes the first word as the time stamp and requires a level and a space behind it. The
        // stamp's own form is checked separately.
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(^(\S+) (INFO|WARN|ERROR|DEBUG) )")))
            << line;
        EXPECT_TRUE(std::regex_match(m[1].str(), stamp)) << line;
        started =
            started || line.find(" INFO \xE2\x87\xA8 http server started on ") != std::string::npos;
      } else {
        // Parsing without exceptions turns a bad line into a value that is not an object, so the
        // failure shows the line itself.
        json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << line;
        EXPECT_TRUE(std::regex_match(j.value("time", ""), stamp)) << line;
        // Stricter than the text branch, which accepts four levels: nothing in this run should be
        // worth more than INFO.
        EXPECT_EQ(j.value("level", ""), "INFO") << line;
        started =
            started || j.value("message", "").rfind("\xE2\x87\xA8 http server started on ", 0) == 0;
      }
    }
    EXPECT_TRUE(started) << server.output();
    // The client's line break stays inside its line.
    std::string last;
    for (const std::string& l : lines)
      if (l.find("such") != std::string::npos) last = l;
    // In text format the break shows as a backslash and an "n". In JSON it is escaped too, but
    // parsing turns it back into a real line feed, hence the different expected strings.
    if (format == "text") {
      EXPECT_NE(last.find(" path=\"/no/such\\npath\""), std::string::npos) << last;
    } else {
      EXPECT_EQ(json::parse(last)["path"], "/no/such\npath") << last;
    }
  }
}

TEST(Startup, ConfigLinesThatAreNoSettingsAreWarningsOnly) {
  std::string dir = tempDir("warn");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  // The file has a comment, a setting in the wrong case, a line without "=" and a valid setting.
  // The second and third must be warned about by number, the fourth not at all.
  env["QUILLON_CONFIG"] =
      writeFile(dir + "/quillon.conf",
                "# comment\nMySQLHost = db:3306\njust some text\nMailDomain = example.com\n");
  // It starts and keeps running: the warnings did not stop it.
  ServerProcess server(env);
  // Just a holder for the two streams; the -1 is no exit status, as the server is still running.
  ExitResult r{-1, server.output(), server.errors()};
  EXPECT_TRUE(server.running()) << r.err;
  EXPECT_NE(r.err.find("quillon.conf line 2: unknown setting \"MySQLHost\", ignored (did you mean "
                       "MySQLHOST?)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("quillon.conf line 3: not a \"Name = value\" line"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("line 4"), std::string::npos) << r.err;
}

TEST(AccessLog, OneLinePerRequestWithoutSecrets) {
  std::string dir = tempDir("access");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  // accessLines() parses JSON, so the text format would leave it with nothing to find.
  env["LogFormat"] = "json";
  ServerProcess server(env);
  // Plants secrets in the query, the Authorization header and the cookie; the login below adds one
  // in a form body.
  http(server.port(), "GET", "/healthz?password=hunter2-in-query",
       {{"Authorization", "Bearer token-in-header"}, {"Cookie", "session=cookie-in-header"}});
  http(server.port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
       "username=jdoe&password=hunter2-in-body");
  http(server.port(), "GET", "/no/such%0Apath");

  std::vector<json> lines;
  // Polls every 20 ms for up to 10 seconds and stops early once three entries are there.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lines.size() < 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = accessLines(server.output());
  }
  // Exactly three, so a request logged twice fails as well. ASSERT protects the indexing below.
  ASSERT_EQ(lines.size(), 3u) << server.output();
  struct Want {
    std::string method, path;
    int status;
  };
  // In the order sent, as each request is made after the previous reply. The login gives 502
  // because no identity server answers at the base settings' address.
  const Want want[] = {
      {"GET", "/healthz", 200}, {"POST", "/login", 502}, {"GET", "/no/such\npath", 404}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["method"], want[i].method);
    EXPECT_EQ(lines[i]["path"], want[i].path) << "the path is decoded, JSON-escaped, query dropped";
    EXPECT_EQ(lines[i]["status"], want[i].status);
    EXPECT_TRUE(lines[i]["duration_ms"].is_number());
    EXPECT_GE(lines[i]["duration_ms"].get<double>(), 0.0);
    EXPECT_TRUE(std::regex_match(lines[i]["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  }
  // Searches the entire output, not just the access entries. The shared start "hunter2" covers
  // both the query and the body password.
  for (const char* secret : {"hunter2", "token-in-header", "cookie-in-header"})
    EXPECT_EQ(server.output().find(secret), std::string::npos) << secret;

  auto quiet = env;
  quiet["AccessLog"] = "off";
  ServerProcess off(quiet);
  http(off.port(), "GET", "/healthz");
  // There is no event to wait for when a line should be missing, so a late one gets 100 ms to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(accessLines(off.output()).empty()) << off.output();
}

// A peer that answers each request after `delay`: a request in flight. It
// notes when the last request reached it.
class SlowPeer {
 public:
  // Binds to port 0 on loopback, so the system picks a free port, which getsockname then reads
  // back. The thread starts last, once the socket and port are set. It serves one connection at a
  // time: a second request waits until the first is answered.
  explicit SlowPeer(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the listening socket
        // down.
        if (c < 0) return;
        char buf[4096];
        ::recv(c, buf, sizeof(buf), 0);
        {
          // Counted and stamped before the delay, so a waiting test learns of the request while it
          // is still unanswered. The lock ends before the sleep, or requests() would block for the
          // whole delay.
          std::lock_guard<std::mutex> lock(mu_);
          received_ = std::chrono::steady_clock::now();
          ++requests_;
        }
        std::this_thread::sleep_for(delay_);
        // A complete reply without a body. The send leaves out the string's NUL, and MSG_NOSIGNAL
        // keeps a caller that has hung up from killing the test with SIGPIPE.
        const char reply[] =
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown wakes the thread out of accept; without it the join could wait forever. If a
  // request is being delayed, the join lasts until its reply is sent.
  ~SlowPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::chrono::steady_clock::time_point received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  std::chrono::milliseconds delay_;
  // Guards requests_ and received_, which the peer's thread writes and the test reads.
  std::mutex mu_;
  int requests_ = 0;
  std::chrono::steady_clock::time_point received_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// SIGTERM: the request in flight gets its reply, nobody new gets in, and
// the process ends by itself with status 0 well within ShutdownGrace.
TEST(GracefulStop, ARequestInFlightFinishesThenTheProcessExitsZero) {
  std::string dir = tempDir("stop");
  SyslogSink sink(dir + "/log.sock");
  // The delay of 1.5 s is long enough to signal in between and well below the grace of 10 s set
  // further down.
  SlowPeer identity(std::chrono::milliseconds(1500));
  auto env = baseEnv(sink.path());
  env["URL"] = "http://127.0.0.1:" + std::to_string(identity.port());
  env["ShutdownGrace"] = "10";
  ServerProcess server(env);

  // In a thread of its own, because the call blocks until the reply while this thread has to send
  // the signal.
  auto login = std::async(std::launch::async, [&] {
    return http(server.port(), "POST", "/login",
                {{"Content-Type", "application/x-www-form-urlencoded"}},
                "username=jdoe&password=x");
  });
  // Signalled once the login waits on the peer, which answers 1.5 s later.
  ASSERT_TRUE(eventually([&] { return identity.requests() >= 1; }, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);

  // Rethrows whatever the request threw, so a dropped connection fails the test here.
  Response r = login.get();
  EXPECT_NE(r.status, 0) << "the request in flight got no reply";
  // Measured from the request's arrival at the peer. The bound is 100 ms below the delay of 1500
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - identity.received(), std::chrono::milliseconds(1400))
      << "the reply came before the peer answered";
  // The helper throws when it cannot connect, which is the outcome wanted here.
  EXPECT_ANY_THROW(http(server.port(), "GET", "/healthz")) << "a new connection was served";

  int status = -1;
  // With WNOHANG, waitpid gives 0 while the process runs and its pid once it has ended, filling
  // status. The limit of 8 s is below the grace of 10 s, so a server that sits out the full grace
  // fails.
  ASSERT_TRUE(eventually([&] { return ::waitpid(server.pid(), &status, WNOHANG) == server.pid(); },
                         std::chrono::seconds(8)))
      << server.output();
  // False if a signal killed the process, which is what SIGTERM does to a program that does not
  // handle it.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(server.output().find("SIGTERM: stopping within 10 s"), std::string::npos)
      << server.output();
}

}  // namespace
