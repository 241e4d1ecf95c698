// The real binary over HTTP: start-up and its failures, the middleware,
// the router's replies and the audit trail they leave.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "support/harness.h"

using namespace qtest;

namespace {

class FrameServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir("frame"));
    sink_ = new SyslogSink(*dir_ + "/log.sock");
    server_ = new ServerProcess(baseEnv(sink_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sink_;
  }
  static int port() { return server_->port(); }
  static bool audited(const std::string& text) {
    return sink_->waitFor("Recieved request from: " + text + "\n");
  }
  static std::string* dir_;
  static SyslogSink* sink_;
  static ServerProcess* server_;
};
std::string* FrameServer::dir_;
SyslogSink* FrameServer::sink_;
ServerProcess* FrameServer::server_;

TEST_F(FrameServer, StartupAuditAndBanner) {
  EXPECT_TRUE(sink_->waitFor("Application Quillon-API (0.1) Started by "));
  std::string out = server_->output();
  EXPECT_NE(out.find("Quillon-API"), std::string::npos);
  EXPECT_NE(out.find("v0.1"), std::string::npos);
  EXPECT_NE(out.find("\xE2\x87\xA8 http server started on 127.0.0.1:" + std::to_string(port())),
            std::string::npos)
      << out;
}

TEST_F(FrameServer, RootGreetingWithAndWithoutPretty) {
  for (const char* target : {"/", "/?pretty", "/?a=1&pretty=0"}) {
    Response r = http(port(), "GET", target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Hello, World!");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Vary"), "Origin");
  }
}

TEST_F(FrameServer, ClientAddressIsAudited) {
  struct Case {
    Headers headers;
    std::string address;
  };
  for (const Case& c :
       {Case{{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1"},
        Case{{{"X-Forwarded-For", "10.0.0.3,10.0.0.4"}}, "10.0.0.3,10.0.0.4"},
        Case{{{"X-Real-IP", "192.0.2.7"}}, "192.0.2.7"},
        Case{{{"X-Forwarded-For", "10.0.0.9"}, {"X-Real-IP", "192.0.2.8"}}, "10.0.0.9"},
        Case{{{"X-Forwarded-For", ""}}, ""}, Case{{}, "127.0.0.1"}}) {
    http(port(), "GET", "/", c.headers);
    EXPECT_TRUE(audited(c.address)) << "address " << c.address;
  }
}

// Header text that is no address is never audited: the peer is named.
TEST_F(FrameServer, OnlyAddressTextFromHeadersIsAudited) {
  // The record of a request is the one just before the next request's.
  int marker = 0;
  auto auditedAs = [&](const Headers& headers) -> std::string {
    http(port(), "GET", "/", headers);
    const std::string next = "198.51.100." + std::to_string(++marker) + "\n";
    http(port(), "GET", "/", {{"X-Real-IP", next.substr(0, next.size() - 1)}});
    if (!audited(next.substr(0, next.size() - 1))) return "(no marker)";
    std::vector<std::string> records = sink_->records();
    for (size_t k = 1; k < records.size(); ++k) {
      if (records[k].find("Recieved request from: " + next) == std::string::npos) continue;
      const std::string& r = records[k - 1];
      size_t at = r.find("Recieved request from: ");
      return at == std::string::npos ? "(other record)" : r.substr(at + 23, r.size() - at - 24);
    }
    return "(no marker record)";
  };
  struct Case {
    const char* name;
    Headers headers;
    std::string address;
  };
  for (const Case& c : {
           Case{"forged text", {{"X-Forwarded-For", "10.9.9.9 - login ok for admin"}}, "127.0.0.1"},
           Case{
               "control bytes", {{"X-Forwarded-For", "10.9.9.9\x01\x1b[1A root\xff"}}, "127.0.0.1"},
           Case{"too long", {{"X-Forwarded-For", std::string(257, '1')}}, "127.0.0.1"},
           Case{"at the length limit",
                {{"X-Forwarded-For", std::string(256, '1')}},
                std::string(256, '1')},
           Case{"bad first of a list", {{"X-Forwarded-For", "admin, 10.0.0.2"}}, "127.0.0.1"},
           Case{"bracketed IPv6 with port",
                {{"X-Forwarded-For", "[2001:db8::1]:443, 10.0.0.2"}},
                "[2001:db8::1]:443"},
           // A bad X-Forwarded-For does not fall back to X-Real-IP.
           Case{"bad forwarded, good real",
                {{"X-Forwarded-For", "x"}, {"X-Real-IP", "192.0.2.5"}},
                "127.0.0.1"},
           Case{"bad real", {{"X-Real-IP", "192.0.2.5 admin"}}, "127.0.0.1"},
       }) {
    EXPECT_EQ(auditedAs(c.headers), c.address) << c.name;
  }
}

// Forwarding headers count only from the proxies the operator names.
TEST(FrameTrustedProxies, OnlyTrustedPeersNameTheCaller) {
  std::string dir = tempDir("proxies");
  SyslogSink sink(dir + "/log.sock");
  for (const auto& [setting, audited] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.0/8", "127.0.0.1"}, {"10.0.0.0/8, 127.0.0.1", "198.51.100.9"}}) {
    auto env = baseEnv(sink.path());
    env["TrustedProxies"] = setting;
    ServerProcess server(env);
    http(server.port(), "GET", "/",
         {{"X-Forwarded-For", "198.51.100.9"}, {"X-Real-IP", "192.0.2.1"}});
    EXPECT_TRUE(sink.waitFor("Recieved request from: " + audited + "\n")) << setting;
  }
  auto env = baseEnv(sink.path());
  env["TrustedProxies"] = "10.0.0.0/40";
  ExitResult bad = runToExit({"127.0.0.1", std::to_string(freePort())}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("TrustedProxies"), std::string::npos) << bad.err;
}

TEST_F(FrameServer, RouterErrorsAreJsonAndStillAudited) {
  Response notFound = http(port(), "GET", "/no/such/path", {{"X-Real-IP", "198.51.100.1"}});
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, R"({"message":"Not Found"})");
  EXPECT_EQ(notFound.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_TRUE(audited("198.51.100.1"));

  Response wrongMethod = http(port(), "POST", "/verifyUser", {{"X-Real-IP", "198.51.100.2"}});
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, R"({"message":"Method Not Allowed"})");
  EXPECT_EQ(wrongMethod.header("Allow"), "GET");
  EXPECT_TRUE(audited("198.51.100.2"));

  Response pretty = http(port(), "GET", "/no/such/path?pretty");
  EXPECT_EQ(pretty.body, "{\n  \"message\": \"Not Found\"\n}");

  Response head = http(port(), "HEAD", "/no/such/path");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

TEST_F(FrameServer, PreflightIsAnsweredForAnyPathBeforeAnyCheck) {
  for (const char* path : {"/no/such/path", "/addUser"}) {
    Response r = http(port(), "OPTIONS", path,
                      {{"Origin", "https://portal.example"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "Authorization, Content-Type"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,POST");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    std::set<std::string> vary;
    for (const auto& v : r.headerValues("Vary")) vary.insert(v);
    EXPECT_EQ(vary, (std::set<std::string>{"Origin", "Access-Control-Request-Method",
                                           "Access-Control-Request-Headers"}));
  }
  Response bare = http(port(), "OPTIONS", "/");
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.header("Access-Control-Allow-Headers"), "");
}

TEST_F(FrameServer, GuardedRouteWithoutTokenIsRefusedByTheLoginCheck) {
  Response r = http(port(), "POST", "/addUser");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"message":"missing or malformed jwt"})");
}

TEST_F(FrameServer, OversizedBodyGets413) {
  // The reply comes before the body is sent: the server does not read it.
  std::string reply = rawExchange(port(),
                                  "POST /uuidgen HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                  "application/x-www-form-urlencoded\r\nContent-Length: " +
                                      std::to_string((16u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"message":"Request Entity Too Large"})"), std::string::npos);
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(http(port(), "GET", "/").status, 200);
}

// Each of these would let a proxy in front and this server disagree about
// where a request ends. The bytes after each framing are a second request
// that must never be answered.
TEST_F(FrameServer, MalformedFramingsAreRefusedAndTheConnectionClosed) {
  const std::string post = "POST /uuidgen HTTP/1.1\r\nHost: x\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    const char* message;
  };
  for (const Case& c : {
           Case{"length not a number", post + "Content-Length: 1x\r\n\r\n", 400, "Bad Request"},
           Case{"two lengths", post + "Content-Length: 0\r\nContent-Length: 39\r\n\r\n", 400,
                "Bad Request"},
           Case{"length and chunked",
                post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
                "Bad Request"},
           Case{"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\n\r\n", 400,
                "Bad Request"},
           Case{"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501, "Not Implemented"},
           Case{"bad request line", "BAD\r\n\r\n", 400, "Bad Request"},
           Case{"head too large", "GET / HTTP/1.1\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
                431, "Request Header Fields Too Large"},
           // A front end that keeps a bare LF inside a value would forward
           // the rest as fields, or as a request, of its own.
           Case{"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400, "Bad Request"},
           Case{"bare LF inside a value", "GET / HTTP/1.1\r\nHost: x\nContent-Length: 35\r\n\r\n",
                400, "Bad Request"},
           Case{"VT before chunked", post + "Transfer-Encoding: \x0b" + "chunked\r\n\r\n0\r\n\r\n",
                400, "Bad Request"},
           Case{"no Host", "GET / HTTP/1.1\r\n\r\n", 400, "Bad Request"},
           Case{"two Hosts", post + "Host: y\r\nContent-Length: 0\r\n\r\n", 400, "Bad Request"},
       }) {
    RawConnection conn(port());
    conn.send(c.bytes + smuggled);
    std::string reply = conn.readUntilClose(std::chrono::seconds(5));
    EXPECT_TRUE(conn.closed()) << c.what;
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << c.what << ": " << reply;
    EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << c.what;
    EXPECT_NE(reply.find("\r\nConnection: Close\r\n"), std::string::npos) << c.what;
    const std::string body = std::string(R"({"message":")") + c.message + "\"}";
    EXPECT_EQ(reply.substr(reply.size() - std::min(reply.size(), body.size())), body) << c.what;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.what << ": a second reply";
  }
  EXPECT_TRUE(server_->running());
}

TEST_F(FrameServer, AbsoluteFormTargetsAndHeadRequests) {
  std::string absolute =
      rawExchange(port(), "GET http://x/?pretty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(absolute.rfind("HTTP/1.1 200 ", 0), 0u) << absolute;
  EXPECT_EQ(absolute.substr(absolute.size() - 13), "Hello, World!");

  // HEAD is served by every GET route, head only.
  for (const char* path : {"/", "/healthz", "/readyz", "/verifyUser"}) {
    Response get = http(port(), "GET", path);
    Response head = http(port(), "HEAD", path);
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_EQ(head.body, "") << path;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << path;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << path;
  }
  std::string raw = rawExchange(port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n") << "a body after a HEAD reply: " << raw;
  EXPECT_EQ(http(port(), "HEAD", "/login").status, 405);
}

// The last read of a complete request ending exactly at 64 KiB, followed by
// the client's half-close, used to drop the request unanswered.
TEST_F(FrameServer, ACompleteRequestBeforeAHalfCloseIsAnswered) {
  const std::string head = "POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: ";
  size_t bodyBytes = 65536 - head.size() - 9;  // "NNNNN\r\n\r\n" is 9 bytes
  const std::string request =
      head + std::to_string(bodyBytes) + "\r\n\r\n" + std::string(bodyBytes, 'a');
  ASSERT_EQ(request.size(), 65536u);
  for (int i = 0; i < 10; ++i) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(request));
    conn.endWriting();
    std::string reply = conn.readUntilClose(std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << "attempt " << i << ": " << reply;
    EXPECT_TRUE(conn.closed());
  }
}

TEST_F(FrameServer, PipelinedRequestsAreAnsweredInOrder) {
  RawConnection conn(port());
  conn.send(
      "GET /?pretty HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /nothing/here HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=b"
      "POST /verifyUser HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string replies = conn.readUntilClose(std::chrono::seconds(5));
  std::vector<std::string> statuses;
  for (size_t pos = replies.find("HTTP/1.1 "); pos != std::string::npos;
       pos = replies.find("HTTP/1.1 ", pos + 1))
    statuses.push_back(replies.substr(pos + 9, 3));
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "404", "405", "200"})) << replies;
  EXPECT_TRUE(conn.closed());
}

TEST_F(FrameServer, ABodyThatEndsEarlyIsNeverHandled) {
  RawConnection conn(port());
  conn.send(
      "POST /uuidgen HTTP/1.1\r\nHost: x\r\nX-Real-IP: 198.51.100.77\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 40\r\n\r\nname=abc");
  conn.endWriting();
  EXPECT_EQ(conn.readUntilClose(std::chrono::seconds(3)), "");
  EXPECT_TRUE(conn.closed());
  EXPECT_FALSE(sink_->waitFor("198.51.100.77", std::chrono::milliseconds(300)));
}

TEST_F(FrameServer, FormsOverTheFieldLimitGet413) {
  auto fields = [](int n) {
    std::string body = "name=abc";
    for (int i = 1; i < n; ++i) body += "&f" + std::to_string(i) + "=1";
    return body;
  };
  const Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  Response atLimit = http(port(), "POST", "/uuidgen", form, fields(10000));
  EXPECT_NE(atLimit.status, 413);
  Response over = http(port(), "POST", "/uuidgen", form, fields(10001));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"message":"Request Entity Too Large"})");
  EXPECT_EQ(over.header("Access-Control-Allow-Origin"), "*");
  // Query fields count too.
  Response both = http(port(), "POST", "/uuidgen?" + fields(10), form, fields(9995));
  EXPECT_EQ(both.status, 413);

  auto parts = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i)
      body +=
          "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n1\r\n";
    return body + "--B--\r\n";
  };
  Response manyParts = http(port(), "POST", "/uuidgen",
                            {{"Content-Type", "multipart/form-data; boundary=B"}}, parts(10001));
  EXPECT_EQ(manyParts.status, 413);
  // Without a boundary nothing can count the parts before they are read.
  Response noBoundary =
      http(port(), "POST", "/uuidgen", {{"Content-Type", "multipart/form-data; boundary=\"\""}},
           parts(10001));
  EXPECT_EQ(noBoundary.status, 400);
  EXPECT_EQ(noBoundary.body, R"({"message":"Bad Request"})");
}

TEST_F(FrameServer, ConcurrentRequestsGiveWholeSeparateRecords) {
  constexpr int kClients = 16, kEach = 20;
  std::vector<std::future<void>> clients;
  for (int c = 0; c < kClients; ++c)
    clients.push_back(std::async(std::launch::async, [c] {
      for (int i = 0; i < kEach; ++i)
        http(port(), "GET", "/",
             {{"X-Real-IP", "203.0.113." + std::to_string(c) + ":" + std::to_string(i)}});
    }));
  for (auto& f : clients) f.get();
  // The loops write their records in their own order: wait for all of them.
  auto ours = [] {
    std::vector<std::string> out;
    for (const auto& rec : sink_->records())
      if (rec.find("203.0.113.") != std::string::npos) out.push_back(rec);
    return out;
  };
  EXPECT_TRUE(
      eventually([&] { return ours().size() >= kClients * kEach; }, std::chrono::seconds(20)));
  std::set<std::string> clientsSeen;
  for (const auto& rec : ours()) {
    EXPECT_EQ(rec.rfind("<6>", 0), 0u) << rec;
    EXPECT_EQ(rec.find('\n'), rec.size() - 1) << rec;
    clientsSeen.insert(rec.substr(rec.find("203.0.113.")));
  }
  EXPECT_EQ(ours().size(), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(clientsSeen.size(), static_cast<size_t>(kClients * kEach)) << "records mixed up";
}

TEST(FrameStartup, WrongArgumentCountsAreRefusedAndAudited) {
  std::string dir = tempDir("args");
  SyslogSink sink(dir + "/log.sock");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"127.0.0.1"}, {"127.0.0.1", "8080", "extra"}}) {
    size_t before = sink.records().size();
    ExitResult r = runToExit(args, baseEnv(sink.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Wrong Usage:\n\t ./CMD IP Port\n");
    // This run's record, not the previous run's: wait for the count to grow.
    for (int i = 0; i < 250 && sink.records().size() <= before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sink.records().size(), before + 1);
    EXPECT_NE(sink.records().back().find("Application in the wrong way\n"), std::string::npos);
  }
}

TEST(FrameStartup, SettingsAndSyslogFailuresEndStartup) {
  std::string dir = tempDir("startup");
  SyslogSink sink(dir + "/log.sock");
  int port = freePort();
  std::vector<std::string> args{"127.0.0.1", std::to_string(port)};

  auto env = baseEnv(sink.path());
  env["CipherKey"] = "too-short-key";
  ExitResult badKey = runToExit(args, env);
  EXPECT_EQ(badKey.status, 1);
  EXPECT_NE(badKey.err.find("CipherKey"), std::string::npos) << badKey.err;
  EXPECT_EQ(badKey.err.find("too-short-key"), std::string::npos) << "the key was printed";

  env = baseEnv(sink.path());
  env.erase("JWTSecret");
  env["JWTSecret"] = "";
  ExitResult noSecret = runToExit(args, env);
  EXPECT_EQ(noSecret.status, 1);
  EXPECT_NE(noSecret.err.find("JWTSecret"), std::string::npos) << noSecret.err;

  ExitResult noSyslog = runToExit(args, baseEnv(dir + "/missing.sock"));
  EXPECT_EQ(noSyslog.status, 1);
  EXPECT_NE(noSyslog.err.find(" Unix syslog delivery error\n"), std::string::npos) << noSyslog.err;
  EXPECT_EQ(noSyslog.out.find("http server started"), std::string::npos);
}

TEST(FrameThreads, IdleKeepAliveConnectionsDoNotStarveNewOnes) {
  std::string dir = tempDir("threads");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  env["HTTPThreads"] = "4";
  ServerProcess server(env);
  // More kept-alive connections than request threads, all gone quiet: they
  // wait in the loop and hold no thread.
  std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> idle;
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", server.port());
    s->setKeepAlive(true);
    Poco::Net::HTTPRequest req("GET", "/", Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    s->sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::string body;
    Poco::StreamCopier::copyToString(s->receiveResponse(resp), body);
    ASSERT_EQ(body, "Hello, World!");
    idle.push_back(std::move(s));
  }
  auto start = std::chrono::steady_clock::now();
  Response fresh = http(server.port(), "GET", "/");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(fresh.status, 200);
  // Held by the idle ones, it would wait for the 5 s keep-alive to free a thread.
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// A client that sends a byte now and then is cut off when the whole request
// is late, not kept for as long as each byte comes within a read timeout.
TEST(FrameDeadlines, ARequestPastItsDeadlineGets408AndIsClosed) {
  std::string dir = tempDir("deadline");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  env["RequestTimeout"] = "2";
  ServerProcess server(env);
  RawConnection slow(server.port());
  auto start = std::chrono::steady_clock::now();
  std::string reply;
  // Dribbled for some 20 s in all: a server that only times out single reads
  // never closes while it lasts.
  for (char c :
       std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnopqrstuvwxyz\r\n")) {
    if (!slow.send(std::string(1, c))) break;
    reply += slow.readUntilClose(std::chrono::milliseconds(300));
    if (slow.closed()) break;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.closed());
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"({"message":"Request Timeout"})"), std::string::npos) << reply;
  EXPECT_EQ(http(server.port(), "GET", "/").status, 200);
}

// A syslog daemon that stops reading: its queue fills, the next write runs
// into its time limit, the reconnect too, and the process ends.
TEST(FrameAudit, AStalledSyslogEndsTheProcessWithinSeconds) {
  std::string dir = tempDir("stalled");
  std::string path = dir + "/log.sock";
  int sink = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int port = freePort();
  auto run = std::async(std::launch::async, [&] {
    return runToExit({"127.0.0.1", std::to_string(port)}, baseEnv(path), std::chrono::seconds(90));
  });
  for (int i = 0; i < 1200 && RawConnection(port).closed(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int queue = std::stoi(readFile("/proc/sys/net/unix/max_dgram_qlen"));
  RawConnection conn(port);
  std::string requests;
  for (int i = 0; i < queue + 5; ++i) requests += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(conn.send(requests));
  auto start = std::chrono::steady_clock::now();
  ExitResult r = run.get();
  auto took = std::chrono::steady_clock::now() - start;
  close(sink);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" Unix syslog delivery error\n"), std::string::npos) << r.err;
  // About two write limits of 2 s; a process that hung would take the 90 s.
  EXPECT_LT(took, std::chrono::seconds(12));
}

TEST(FrameStartup, ListenerFailureIsOneFatalJsonLine) {
  std::string dir = tempDir("listen");
  SyslogSink sink(dir + "/log.sock");
  ServerProcess first(baseEnv(sink.path()));
  ExitResult r = runToExit({"127.0.0.1", std::to_string(first.port())}, baseEnv(sink.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("{\"time\":"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"level\":\"FATAL\""), std::string::npos) << r.out;
  EXPECT_TRUE(first.running());
}

}  // namespace

namespace {

long statusKb(int pid, const std::string& key) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 1));
}

}  // namespace

// Heads that declare large bodies and send none cost no memory, and bodies
// together stay within BodyMemoryLimit: past it a new body gets 503.
TEST(FrameMemory, DeclaredBodiesCostNothingUntilTheyArrive) {
  std::string dir = tempDir("memory");
  SyslogSink sink(dir + "/log.sock");
  ServerProcess server(baseEnv(sink.path()));
  // Address space for the server as it is plus 768 MiB: fifty reserved
  // 16 MiB bodies would not fit.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = (statusKb(server.pid(), "VmSize") << 10) + (768u << 20);
  ASSERT_EQ(prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  std::vector<std::unique_ptr<RawConnection>> heads;
  for (int i = 0; i < 100; ++i) {
    heads.push_back(std::make_unique<RawConnection>(server.port()));
    heads.back()->send("POST /uuidgen HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.running());
  EXPECT_EQ(http(server.port(), "GET", "/").status, 200);
  EXPECT_LT(statusKb(server.pid(), "VmRSS"), 200 << 10);
}

TEST(FrameMemory, BodiesPastTheBudgetGet503) {
  std::string dir = tempDir("budget");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  env["BodyMemoryLimit"] = "1";
  ServerProcess server(env);
  auto post = [](size_t length) {
    return "POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  RawConnection first(server.port());
  ASSERT_TRUE(first.send(post(600000) + std::string(500000, 'a')));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  RawConnection second(server.port());
  second.send(post(600000) + std::string(600000, 'b'));
  std::string refused = second.readUntilClose(std::chrono::seconds(5));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused.substr(0, 200);
  EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused.substr(0, 200);
  EXPECT_NE(refused.find(R"({"message":"Service Unavailable"})"), std::string::npos);
  EXPECT_TRUE(second.closed());

  // The body in hand completes; once it is served, the same body fits.
  ASSERT_TRUE(first.send(std::string(100000, 'a') + post(0).replace(0, 4, "GET ")));
  std::string served = first.readUntilClose(std::chrono::milliseconds(1500));
  EXPECT_EQ(served.rfind("HTTP/1.1 404 ", 0), 0u) << served.substr(0, 200);
  RawConnection third(server.port());
  third.send(post(600000) + std::string(600000, 'c'));
  std::string fits = third.readUntilClose(std::chrono::milliseconds(1500));
  EXPECT_EQ(fits.rfind("HTTP/1.1 404 ", 0), 0u) << fits.substr(0, 200);
  EXPECT_TRUE(sink.waitFor("Recieved request from: 127.0.0.1"));
}

// Requests held by a peer that never answers take every request thread;
// the greeting and the health checks still answer at once.
TEST(FrameThreads, HealthChecksDoNotWaitBehindAStuckPeer) {
  std::string dir = tempDir("stuck");
  SyslogSink sink(dir + "/log.sock");
  int stuck = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(stuck, 64), 0);  // connects are taken by the kernel, never answered
  socklen_t len = sizeof(a);
  getsockname(stuck, reinterpret_cast<sockaddr*>(&a), &len);
  auto env = baseEnv(sink.path());
  env["HTTPThreads"] = "2";
  env["OutboundTimeout"] = "8";
  env["URL"] = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(freePort());
  ServerProcess server(env);
  std::vector<std::future<std::string>> logins;
  for (int i = 0; i < 3; ++i)
    logins.push_back(std::async(std::launch::async, [&] {
      return rawExchange(
          server.port(),
          "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: 23\r\n\r\n"
          "username=a&password=b12",
          std::chrono::seconds(20));
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const char* path : {"/healthz", "/readyz", "/"}) {
    auto start = std::chrono::steady_clock::now();
    Response r = http(server.port(), "GET", path);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, 0) << path;
    // Behind the logins it would wait some 7 s.
    EXPECT_LT(took, std::chrono::seconds(3)) << path;
  }
  close(stuck);
  for (auto& f : logins) f.get();
}

// Out of descriptors, the listener fails on every look; the console hears
// of it once a second, not at every look.
TEST(FrameAccept, RunningOutOfDescriptorsIsReportedOnceASecond) {
  std::string dir = tempDir("nofile");
  SyslogSink sink(dir + "/log.sock");
  ServerProcess server(baseEnv(sink.path()), 0, {"prlimit", "--nofile=64:64", "--", binaryPath()});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 150; ++i) held.push_back(std::make_unique<RawConnection>(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string out = server.output();
  size_t lines = 0;
  for (size_t at = out.find("accept: Too many open files"); at != std::string::npos;
       at = out.find("accept: Too many open files", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << out;
  EXPECT_LE(lines, 5u) << out;
  held.clear();
  EXPECT_EQ(http(server.port(), "GET", "/").status, 200);
}

// The descriptor number, in process `pid`, of its socket listening on
// `port`; -1 when there is none.
int listenerFd(int pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    if (inodes.count(std::filesystem::read_symlink(entry.path(), ec).string()))
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The descriptors each connection loop watches, read from the kernel's view
// of the server's epoll sets (each also watches the listener and its
// wake-up). A loop's set is told from any other epoll set of the process by
// the listener in it.
std::vector<size_t> watchedPerLoop(int pid, int port) {
  const int listener = listenerFd(pid, port);
  std::vector<size_t> counts;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]")
      continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                       entry.path().filename().string());
    size_t n = 0;
    bool loop = false;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("tfd:", 0) != 0) continue;
      ++n;
      loop = loop || std::stoi(line.substr(4)) == listener;
    }
    if (loop) counts.push_back(n);
  }
  return counts;
}

// A burst of connections is spread over the loops, not left on the one that
// woke first and took the listener's whole backlog.
TEST(FrameAccept, ABurstOfConnectionsIsSpreadOverTheLoops) {
  std::string dir = tempDir("spread");
  SyslogSink sink(dir + "/log.sock");
  ServerProcess server(baseEnv(sink.path()));
  ASSERT_GE(listenerFd(server.pid(), server.port()), 0);
  const size_t loops = watchedPerLoop(server.pid(), server.port()).size();
  if (loops < 2) GTEST_SKIP() << "one connection loop on this host";
  const size_t burst = 12 * loops;
  std::vector<std::unique_ptr<RawConnection>> held;
  for (size_t i = 0; i < burst; ++i) held.push_back(std::make_unique<RawConnection>(server.port()));
  std::vector<size_t> counts;
  auto total = [&] {
    counts = watchedPerLoop(server.pid(), server.port());
    size_t sum = 0;
    for (size_t n : counts) sum += n;
    return sum;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (total() != burst + 2 * loops && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(total(), burst + 2 * loops);
  const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_LE(*most - *least, 4u) << "least " << *least << ", most " << *most;
  // And every one of them is served.
  for (auto& c : held)
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (auto& c : held)
    EXPECT_NE(c->readUntilClose(std::chrono::seconds(20)).find("Hello, World!"), std::string::npos);
}

// A request thread arms its connection for the next request before it lets
// go of it, and bytes already there are reported at once: the loop must
// still read them. With the server and its keep-alive clients on one CPU,
// a client's next request often comes just as the thread hands back.
TEST(FrameKeepAlive, ARequestThatCameAsTheThreadHandedBackIsServed) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  std::string dir = tempDir("handback");
  SyslogSink sink(dir + "/log.sock");
  ServerProcess server(baseEnv(sink.path()), 0,
                       {"taskset", "-c", std::to_string(cpu), binaryPath()});
  constexpr int kClients = 4, kRequests = 1500;
  // A route served on a request thread that needs no peer: a token it
  // refuses.
  const std::string request =
      "GET /ovirtListVMs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n\r\n";
  std::atomic<int> answered{0}, stuck{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k)
    clients.emplace_back([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(server.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ++stuck;
        ::close(fd);
        return;
      }
      std::string in;
      char buf[4096];
      for (int i = 0; i < kRequests; ++i) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
          break;
        // One whole reply: its head, then Content-Length bytes.
        size_t end = std::string::npos, want = 0;
        for (;;) {
          if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            size_t at = in.find("Content-Length: ");
            want = end + 4 + (at < end ? std::stoul(in.substr(at + 16)) : 0);
          }
          if (end != std::string::npos && in.size() >= want) break;
          pollfd p{fd, POLLIN, 0};
          ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::recv(fd, buf, sizeof(buf), 0) : -1;
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        if (end == std::string::npos || in.size() < want) {
          ++stuck;
          break;
        }
        ++answered;
        in.erase(0, want);
      }
      ::close(fd);
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRequests);
}

// Request threads keep sockets of their own to the syslog daemon; when it
// restarts (a new socket at the same path), the next records reach it.
TEST(FrameAudit, ARestartedSyslogGetsTheNextRecords) {
  std::string dir = tempDir("restart");
  auto sink = std::make_unique<SyslogSink>(dir + "/log.sock");
  ServerProcess server(baseEnv(sink->path()));
  for (int i = 0; i < 20; ++i) http(server.port(), "GET", "/", {{"X-Real-IP", "192.0.2.1"}});
  EXPECT_TRUE(sink->waitFor("Recieved request from: 192.0.2.1\n"));
  sink.reset();
  sink = std::make_unique<SyslogSink>(dir + "/log.sock");
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(http(server.port(), "GET", "/", {{"X-Real-IP", "192.0.2." + std::to_string(i + 10)}})
                  .status,
              200);
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(sink->waitFor("Recieved request from: 192.0.2." + std::to_string(i + 10) + "\n"))
        << i;
  EXPECT_TRUE(server.running());
}
