// The metrics as the operator's Prometheus sees them: counts that move with
// the requests served, a 404 for everyone outside MetricsAllow, a text that
// promtool accepts, and a real Prometheus scraping the server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"

using namespace qtest;
using nlohmann::json;

// Drives a running server over HTTP and judges the text of its metrics route. The fixture starts
// one server and one syslog sink for the whole suite, so counters carry over from test to test; a
// test that checks counts scrapes before and after its own requests and compares the difference.
// Settings that close the route need servers of their own. Two tests hand the exposition to
// promtool and to a Prometheus child process, and skip themselves when the program is not
// installed.
extern char** environ;

namespace {

// The value of one series ("name{labels}") in an exposition, 0 if absent.
double sample(const std::string& text, const std::string& series) {
  // The space after the series name is part of the prefix, so a name never matches a longer one or
  // its own labelled form. For "x_count 12" asked as "x_count", the value starts at size + 1 and
  // reads 12.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  // A labelled series may not exist before its first request; reading it as 0 keeps "after minus
  // before" right.
  return 0;
}

// Uses EXPECT because ASSERT needs a function returning void; the body comes back even when the
// status or content type is wrong.
std::string scrape(int port) {
  Response r = http(port, "GET", "/metrics");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// Percent-encodes every byte outside letters, digits and "-_.~", so a PromQL expression survives
// as a query value: "up{" becomes "up%7B" and a space "%20".
std::string urlEncode(const std::string& text) {
  std::string out;
  // Room for the percent sign, two hex digits and the terminating NUL.
  char hex[4];
  // Unsigned, because isalnum is undefined for negative values and a sign-extended byte would
  // print more than two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The name goes into a shell command unquoted, so pass plain program names. The shell exits 0 when
// it finds the program.
bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class Metrics : public ::testing::Test {
 protected:
  // The sink comes before the server because the server's environment names the sink's socket.
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir("metrics"));
    sink_ = new SyslogSink(*dir_ + "/log.sock");
    server_ = new ServerProcess(baseEnv(sink_->path()));
  }
  static void TearDownTestSuite() {
    // Reverse of set-up: the server ends while its syslog socket and directory still exist.
    delete server_;
    delete sink_;
    delete dir_;
  }
  static int port() { return server_->port(); }
  static std::string* dir_;
  static SyslogSink* sink_;
  static ServerProcess* server_;
};
std::string* Metrics::dir_;
SyslogSink* Metrics::sink_;
ServerProcess* Metrics::server_;

TEST_F(Metrics, CountsMoveAsRequestsAreServed) {
  const std::string before = scrape(port());
  for (int i = 0; i < 3; ++i) http(port(), "GET", "/");
  http(port(), "GET", "/no/such/path");
  http(port(), "GET", "/another/unknown/path");
  http(port(), "POST", "/");  // 405, counted under its route
  // The identity server of the base settings is not there.
  http(port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
       "username=jdoe&password=x");
  const std::string after = scrape(port());

  struct Moved {
    std::string series;
    double by;
  };
  // Route "/" got three GETs and one POST, so its duration count moves by 3 + 1 = 4, and the +Inf
  // bucket, which holds every observation, by the same 4. The two unknown paths share the label
  // "unmatched".
  for (const Moved& m : {
           Moved{R"(quillon_http_requests_total{route="/",status="200"})", 3},
           Moved{R"(quillon_http_requests_total{route="/",status="405"})", 1},
           Moved{R"(quillon_http_requests_total{route="unmatched",status="404"})", 2},
           Moved{R"(quillon_http_request_duration_seconds_count{route="/"})", 4},
           Moved{R"(quillon_http_request_duration_seconds_bucket{route="/",le="+Inf"})", 4},
           Moved{R"(quillon_peer_requests_total{outcome="failed",peer="identity"})", 1},
           Moved{R"(quillon_peer_request_duration_seconds_count{peer="identity"})", 1},
       }) {
    // Comparing doubles exactly is fine here: small whole counts have exact representations.
    EXPECT_EQ(sample(after, m.series) - sample(before, m.series), m.by) << m.series << "\n"
                                                                        << after;
  }
  // How many audit writes a request causes is not fixed here, just that there were some.
  EXPECT_GT(sample(after, "quillon_audit_write_duration_seconds_count"),
            sample(before, "quillon_audit_write_duration_seconds_count"));
  // A path nobody routes never becomes a label of its own.
  EXPECT_EQ(after.find("/no/such/path"), std::string::npos);
  // The line break in front ties the name to the start of a sample line; in HELP and TYPE lines a
  // space precedes it. Presence is what counts, not the value.
  for (const char* name :
       {"quillon_http_requests_in_flight", "quillon_http_connections_open",
        "quillon_db_pool_in_use", "quillon_db_pool_waits_total", "quillon_scheduler_runs_total",
        "quillon_scheduler_run_duration_seconds_count",
        R"(quillon_scheduler_tasks_total{outcome="due"})",
        R"(quillon_mail_total{outcome="queued"})", R"(quillon_mail_total{outcome="failed"})"})
    EXPECT_NE(after.find(std::string("\n") + name), std::string::npos) << name;
}

TEST_F(Metrics, OnlyForAllowedAddressesWithoutProxyHeaders) {
  // Through a proxy: whoever the proxy serves would read them.
  for (const char* header : {"X-Forwarded-For", "X-Real-IP", "Forwarded"}) {
    // The caller is the same loopback address that scrape() gets a 200 with; the added header
    // alone turns the reply into a 404.
    Response r = http(port(), "GET", "/metrics", {{header, "127.0.0.1"}});
    EXPECT_EQ(r.status, 404) << header;
    EXPECT_EQ(r.body, R"({"message":"Not Found"})") << header;
  }
  // An allow list without this address, and metrics turned off.
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"MetricsAllow", "10.0.0.0/8, ::1"}, {"Metrics", "off"}}) {
    auto env = baseEnv(sink_->path());
    env[name] = value;
    // A separate server for each setting, since the shared one is already running with the base
    // environment.
    ServerProcess other(env);
    Response r = http(other.port(), "GET", "/metrics");
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, R"({"message":"Not Found"})") << name;
  }
}

TEST_F(Metrics, HealthChecksAnswerHead) {
  for (const char* path : {"/healthz", "/readyz"}) {
    // Read as raw bytes, because an HTTP client may drop a body that wrongly follows a HEAD reply.
    std::string raw = rawExchange(
        port(), std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 ", 0), 0u) << raw;
    // "HTTP/1.1 " is 9 characters long, so the status code sits at 9 to 11. Its value is left open
    // apart from 405.
    EXPECT_NE(raw.substr(9, 3), "405") << raw;
    // Skips the 4 characters of the blank line. Without a blank line, npos + 4 wraps to 3 and the
    // remaining text fails the comparison.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "") << "a HEAD reply carries no body";
  }
}

TEST_F(Metrics, PromtoolFindsNothingToFix) {
  if (!have("promtool")) GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
  http(port(), "GET", "/");
  const std::string path = *dir_ + "/metrics.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool opens it.
  std::ofstream(path) << scrape(port());
  // popen reads standard output alone; the redirection brings complaints on standard error into
  // the same text.
  std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) said.append(buf, n);
  // pclose returns the wait status, which is 0 for a normal exit with 0. The next check also
  // demands silence, so a mere lint warning fails the test.
  EXPECT_EQ(pclose(p), 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(Metrics, PrometheusScrapesTheServer) {
  if (!have("prometheus")) GTEST_SKIP() << "prometheus (Debian) is not installed";
  const int promPort = freePort();
  const std::string config = *dir_ + "/prometheus.yml";
  // The default interval of one minute would outlast the 20 seconds this test waits for a first
  // scrape.
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: quillon\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << port() << "']\n";
  std::vector<std::string> args{
      "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + *dir_ + "/tsdb",
      "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const std::string log = *dir_ + "/prometheus.log";
  // Actions run in the order added: standard output goes to the log first, then standard error is
  // made a copy of it.
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than -1 with errno.
  ASSERT_EQ(posix_spawnp(&pid, "prometheus", &files, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&files);

  http(port(), "GET", "/");
  json result;
  // Polls through three early states: connection refused, a status other than 200, and an empty
  // result before the first scrape. The last parsed reply stays in result for the checks below.
  const bool scraped = eventually(
      [&] {
        Response r;
        try {  // refused until Prometheus listens
          r = http(promPort, "GET",
                   "/api/v1/query?query=quillon_http_requests_total%7Broute%3D%22%2F%22%7D");
        } catch (const std::exception&) {
          return false;
        }
        if (r.status != 200) return false;
        result = json::parse(r.body, nullptr, false);
        return result.is_object() && !result["data"]["result"].empty();
      },
      std::chrono::seconds(20));
  Response up = http(promPort, "GET", "/api/v1/query?query=up%7Bjob%3D%22quillon%22%7D");
  // Every query of the shipped dashboard is one Prometheus takes, over
  // series that exist.
  json dashboard = json::parse(readFile(sourceDir() + "/deploy/grafana-dashboard.json"));
  std::vector<std::pair<std::string, Response>> queries;
  for (const json& panel : dashboard["panels"])
    for (const json& target : panel["targets"]) {
      // Fills in the Grafana variables, which Prometheus does not know: [$__rate_interval] becomes
      // [1m] and a match on $job one on ".*". The loop ends because no replacement contains its
      // own placeholder.
      std::string expr = target["expr"];
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"$__rate_interval", "1m"},
                                     {"$instance", ".*"},
                                     {"$job", ".*"}})
        for (size_t at; (at = expr.find(from)) != std::string::npos;)
          expr.replace(at, from.size(), to);
      queries.emplace_back(expr, http(promPort, "GET", "/api/v1/query?query=" + urlEncode(expr)));
    }
  // Replies are collected while Prometheus runs and judged after it has ended, since a failed
  // ASSERT leaves the test at once.
  endProcess(pid, std::chrono::seconds(5));
  // Without a minimum, a dashboard with no panels would pass the loop below unchecked.
  EXPECT_GE(queries.size(), 10u);
  for (const auto& [expr, r] : queries) {
    EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("status", ""), "success") << expr;
  }
  ASSERT_TRUE(scraped) << readFile(log);
  // An instant query gives each value as a pair of time stamp and string, hence index 1 and the
  // conversion.
  EXPECT_GE(std::stod(result["data"]["result"][0]["value"][1].get<std::string>()), 1.0);
  json upValue = json::parse(up.body, nullptr, false);
  ASSERT_TRUE(upValue.is_object()) << up.body;
  EXPECT_EQ(upValue["data"]["result"][0]["value"][1], "1") << up.body;
}

}  // namespace
