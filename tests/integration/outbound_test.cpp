// The outbound client against real peers: a slow peer is given up when
// OutboundTimeout has passed and is asked once; a certificate must name the
// host it is presented for, loopback included, for HTTPS peers and for the
// mail server's STARTTLS alike; kept connections cover the exchanges in
// flight and new ones resume TLS; a busy peer and a request's deadline end
// an exchange in time; requests sent together are worked on side by side,
// come back in their own order, fail one by one and keep the turn bound.
#include "transport/outbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/deadline.h"
#include "base/work_pool.h"
#include "mail/mailer.h"
#include "support/engine_world.h"
#include "support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using enginetest::json;

size_t requestsFor(const json& log, const std::string& path) {
  size_t n = 0;
  for (const json& e : log)
    if (e.value("path", "").rfind(path, 0) == 0) ++n;
  return n;
}

TEST(OutboundDeadline, ASlowPeerIsGivenUpWhenOutboundTimeoutPassesAndAskedOnce) {
  enginetest::World world("outbound");
  auto env = world.db.env();
  env["OutboundTimeout"] = "3";
  auto server = world.start(env);
  const std::string token = world.token();

  struct Case {
    const char* what;
    int peerPort;
    std::function<qtest::Response()> call;
    const char* path;  // what the peer is asked
  };
  const std::vector<Case> cases = {
      {"engine", world.peers.enginePort(),
       [&] { return world.call("GET", "/ovirtListTemplates", token, {}, server->port()); },
       "/ovirt-engine/api/templates"},
      {"identity server", world.peers.identityPort(),
       [&] {
         return qtest::http(server->port(), "POST", "/login",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "username=jdoe&password=Passw0rd%21");
       },
       "/ipa/session/login_password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world.peers.control(c.peerPort, "POST", "reset");
    world.peers.control(c.peerPort, "POST", "latency", R"({"ms":15000})");
    auto start = Clock::now();
    qtest::Response r = c.call();
    auto took = Clock::now() - start;
    EXPECT_NE(r.status, 200) << r.body;
    // Past 3 s, but well before the default limit (10 s) or the peer's answer.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
    // A resend would follow the timeout at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    json log = json::parse(world.peers.control(c.peerPort, "GET", "log"), nullptr, false);
    EXPECT_EQ(requestsFor(log, c.path), 1u) << log.dump();
    world.peers.control(c.peerPort, "POST", "latency", R"({"ms":0})");
  }
}

// The VM list makes three waves of engine calls; with each call nearly as
// slow as RequestDeadline the second wave is cut off at the deadline (3 s;
// left to finish it would end near 5.6 s) and the third is never sent.
TEST(OutboundDeadline, ARouteStopsCallingPeersAtRequestDeadline) {
  enginetest::World world("outbound-deadline");
  auto env = world.db.env();
  env["RequestDeadline"] = "3";
  auto server = world.start(env);
  const std::string token = world.token();
  world.peers.control(world.peers.enginePort(), "POST", "latency", R"({"ms":2800})");
  auto start = Clock::now();
  qtest::Response r = world.call("GET", "/ovirtListVMs", token, {}, server->port());
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << r.body;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  json log = json::parse(world.peers.control(world.peers.enginePort(), "GET", "log"));
  EXPECT_GT(requestsFor(log, "/ovirt-engine/api/vms"), 0u);
  EXPECT_EQ(requestsFor(log, "/ovirt-engine/api/disks"), 0u) << log.dump();
}

// A throw-away certificate for `altName`, its own CA; returns its directory.
std::string certificateFor(const std::string& altName) {
  std::string dir = qtest::tempDir("tls");
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 1 -subj /CN=peer"
      " -addext subjectAltName=" +
      altName + " -keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return dir;
}

const char* kHttpsPeer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a): pass
s = http.server.HTTPServer((sys.argv[2], int(sys.argv[3])), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
s.socket = c.wrap_socket(s.socket, server_side=True)
print("http server started on", flush=True)
s.serve_forever()
)";

TEST(OutboundTls, TheCertificateMustNameTheHostLoopbackIncluded) {
  struct Case {
    const char* altName;
    bool accepted;
  };
  for (const Case& c : {Case{"IP:127.0.0.1", true}, Case{"DNS:other.example", false},
                        Case{"DNS:localhost", false}}) {
    SCOPED_TRACE(c.altName);
    std::string dir = certificateFor(c.altName);
    qtest::ServerProcess peer({}, 0, {"python3", "-c", kHttpsPeer, dir});
    auto client = quillon::makeHttpClient({dir + "/cert.pem", 5, false});
    quillon::HttpRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    auto r = client->send(req);
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error().text);
    if (r.ok()) {
      EXPECT_EQ(r->body, "ok");
    }
  }
}

// A CA file that cannot be read leaves the client with no way to check an
// HTTPS peer: every exchange with one fails, and none is written to it in
// the clear, the credentials with it.
TEST(OutboundTls, AnUnreadableCaFileFailsEachExchangeAndSendsNothingInTheClear) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto client = quillon::makeHttpClient({qtest::tempDir("noca") + "/missing.pem", 5, false});
  quillon::HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  req.headers = {{"Authorization", "Basic c2VjcmV0"}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    quillon::Result<quillon::HttpResponse> r =
        quillon::makeError(quillon::ErrorKind::kInternal, "");
    EXPECT_NO_THROW(r = client->send(req));
    EXPECT_FALSE(r.ok());
  }
  // What reached the peer, if anything did.
  std::string received;
  for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0; ::close(c)) {
    pollfd p{c, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 200) == 1) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(listener);
  EXPECT_EQ(received.find("c2VjcmV0"), std::string::npos) << received;
}

const char* kStartTlsPeer = R"(
import ssl, sys, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
class H:
    async def handle_DATA(self, server, session, envelope):
        print("delivered", flush=True)
        return "250 OK"
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
Controller(H(), hostname=sys.argv[2], port=int(sys.argv[3]), tls_context=c,
           authenticator=lambda *args: AuthResult(success=True)).start()
print("http server started on", flush=True)
while True:
    time.sleep(1)
)";

TEST(MailTls, TheCertificateMustNameMailHostLoopbackIncluded) {
  struct Case {
    const char* altName;
    bool accepted;
  };
  for (const Case& c : {Case{"IP:127.0.0.1", true}, Case{"DNS:other.example", false}}) {
    SCOPED_TRACE(c.altName);
    std::string dir = certificateFor(c.altName);
    // aiosmtpd is Debian's, so Debian's interpreter.
    qtest::ServerProcess peer({}, 0, {"/usr/bin/python3", "-c", kStartTlsPeer, dir});
    quillon::SmtpOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.user = "noreply@quillon.test";
    o.caFile = dir + "/cert.pem";
    o.connectTimeoutSeconds = 5;
    o.replyTimeoutSeconds = 5;
    auto r = quillon::makeSmtpMailer(o)->sendMail({"hello", "TLS", "to@example.com", {}});
    EXPECT_EQ(r.ok(), c.accepted) << (r.ok() ? "" : r.error().text);
    EXPECT_EQ(peer.output().find("delivered") != std::string::npos, c.accepted) << peer.output();
  }
}

// The end of every test peer below: serves its handler class H over TLS
// (the certificate in argv[1]) on argv[2]:argv[3], each handshake on its
// connection's own thread.
const char* kServeTls = R"(
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512
    def get_request(self):
        sock, addr = self.socket.accept()
        return c.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr
s = S((sys.argv[2], int(sys.argv[3])), H)
print("http server started on", flush=True)
s.serve_forever()
)";

// A keep-alive HTTPS peer that counts its connections and the TLS
// sessions resumed on them, and the connections closed after carrying
// anything but /count: GET /count answers "connections resumed closed";
// GET /slow answers after six seconds; anything else answers "ok".
const char* kCountingPeer = R"(
import http.server, ssl, sys, threading, time
lock = threading.Lock()
seen = {"connections": 0, "resumed": 0, "closed": 0}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        self.connection.do_handshake()
        with lock:
            seen["connections"] += 1
            seen["resumed"] += 1 if self.connection.session_reused else 0
    def finish(self):
        super().finish()
        if getattr(self, "carried", False):
            with lock:
                seen["closed"] += 1
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path != "/count":
            self.carried = True
        if self.path == "/slow":
            time.sleep(6)
        with lock:
            body = ("%d %d %d" % (seen["connections"], seen["resumed"], seen["closed"])).encode()
        if self.path != "/count":
            body = b"ok"
        self.send_response(200); self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *a): pass
)";

class CountingPeer {
 public:
  CountingPeer()
      : dir_(certificateFor("IP:127.0.0.1")),
        peer_({}, 0, {"python3", "-c", std::string(kCountingPeer) + kServeTls, dir_}) {}

  std::shared_ptr<quillon::HttpClient> client(int concurrency = 0, int queueSeconds = 5) const {
    quillon::HttpClientOptions o;
    o.caFile = dir_ + "/cert.pem";
    o.timeoutSeconds = 30;
    o.peerConcurrency = concurrency;
    o.queueSeconds = queueSeconds;
    return quillon::makeHttpClient(o);
  }

  quillon::Result<quillon::HttpResponse> send(quillon::HttpClient& client, const char* method,
                                              const char* path) const {
    quillon::HttpRequest req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(peer_.port()) + path;
    return client.send(req);
  }

  // Connections the peer has accepted before, and how many of them resumed
  // TLS, asked on a connection of its own that resumes nothing.
  std::pair<int, int> seen() {
    int n[3] = {-1, -1, -1};
    count(n);
    return {n[0] - 1, n[1]};  // less the asking connection itself
  }

  // Connections closed after carrying an exchange other than /count.
  int closed() {
    int n[3] = {-1, -1, -1};
    count(n);
    return n[2];
  }

 private:
  void count(int (&n)[3]) {
    auto r = send(*client(), "GET", "/count");
    EXPECT_TRUE(r.ok());
    if (r.ok()) std::sscanf(r->body.c_str(), "%d %d %d", &n[0], &n[1], &n[2]);
  }

  std::string dir_;
  qtest::ServerProcess peer_;
};

// A keep-alive HTTPS peer for requests sent together. GET /gather/<n>/<ms>/<tag>
// answers <tag> <ms> ms after n requests have been in the peer at once (503
// "alone" if that takes 10 s); /hold/<ms>/<tag> answers <tag> after <ms>;
// /drop/<tag> closes its connection without an answer; /count answers "most
// total": the most requests it held at once and how many it was sent.
const char* kGatherPeer = R"(
import http.server, socket, ssl, sys, threading, time
cv = threading.Condition()
seen = {"now": 0, "most": 0, "total": 0}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        self.connection.do_handshake()
    def reply(self, status, body):
        body = body.encode()
        self.send_response(status); self.send_header("Content-Length", str(len(body)))
        self.end_headers(); self.wfile.write(body)
    def do_GET(self):
        part = self.path.split("/")
        if part[1] == "count":
            with cv:
                return self.reply(200, "%d %d" % (seen["most"], seen["total"]))
        with cv:
            seen["total"] += 1; seen["now"] += 1
            seen["most"] = max(seen["most"], seen["now"]); cv.notify_all()
        answer = None
        try:
            if part[1] == "drop":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            if part[1] == "gather":
                with cv:
                    if not cv.wait_for(lambda: seen["most"] >= int(part[2]), 10):
                        answer = (503, "alone")
                part = part[1:]
            if answer is None:
                time.sleep(int(part[2]) / 1000.0)
                answer = (200, part[3])
        finally:
            # Counted out before the reply leaves: once the client has read
            # it, it may send its next request at once.
            with cv:
                seen["now"] -= 1
        self.reply(*answer)
    def log_message(self, *a): pass
)";

class GatherPeer {
 public:
  GatherPeer()
      : dir_(certificateFor("IP:127.0.0.1")),
        peer_({}, 0, {"python3", "-c", std::string(kGatherPeer) + kServeTls, dir_}) {}

  std::shared_ptr<quillon::HttpClient> client(int concurrency = 0) const {
    quillon::HttpClientOptions o;
    o.caFile = dir_ + "/cert.pem";
    o.timeoutSeconds = 30;
    o.peerConcurrency = concurrency;
    o.queueSeconds = 30;
    return quillon::makeHttpClient(o);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(peer_.port()) + path;
  }
  std::vector<quillon::HttpRequest> requests(const std::vector<std::string>& paths) const {
    std::vector<quillon::HttpRequest> out;
    for (const std::string& p : paths) out.push_back({"GET", url(p), {}, ""});
    return out;
  }

  // The most requests the peer held at once, and how many it was sent.
  std::pair<int, int> seen() const {
    int most = -1, total = -1;
    auto r = client()->send({"GET", url("/count"), {}, ""});
    EXPECT_TRUE(r.ok());
    if (r.ok()) std::sscanf(r->body.c_str(), "%d %d", &most, &total);
    return {most, total};
  }

 private:
  std::string dir_;
  qtest::ServerProcess peer_;
};

std::vector<std::string> bodiesOf(const std::vector<quillon::Result<quillon::HttpResponse>>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.ok() ? r->body : "error: " + r.error().text);
  return out;
}

// Each request waits at the peer until all four are in, so they can only
// be answered if they are sent before any reply is read; the later ones
// are answered first.
TEST(OutboundBatch, RequestsAreWorkedOnTogetherAndRepliesKeepTheSendingOrder) {
  GatherPeer peer;
  auto client = peer.client();
  for (int round = 0; round < 2; ++round) {  // fresh connections, then kept ones
    SCOPED_TRACE(round);
    auto replies = client->sendAll(
        peer.requests({"/gather/4/600/a", "/gather/4/400/b", "/gather/4/200/c", "/gather/4/0/d"}));
    EXPECT_EQ(bodiesOf(replies), (std::vector<std::string>{"a", "b", "c", "d"}));
  }
  EXPECT_EQ(client->counts().exchanges, 8u);
  EXPECT_EQ(client->counts().opened, 4u);
  EXPECT_EQ(peer.seen().second, 8);
}

// A request the peer drops, one that cannot be sent at all and one past
// its deadline each fail alone, and the dropped one is not sent again.
TEST(OutboundBatch, EachRequestFailsOnItsOwn) {
  GatherPeer peer;
  auto client = peer.client();
  // Kept connections first, so that the drop below closes one mid-round.
  ASSERT_EQ(bodiesOf(client->sendAll(peer.requests({"/hold/0/w", "/hold/0/w", "/hold/0/w"}))),
            (std::vector<std::string>{"w", "w", "w"}));
  std::vector<quillon::HttpRequest> batch = peer.requests({"/hold/100/a", "/drop/b", "/hold/0/c"});
  batch.insert(batch.begin() + 1, quillon::HttpRequest{"GET", "ftp://127.0.0.1/x", {}, ""});
  auto replies = client->sendAll(batch);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0].ok() ? replies[0]->body : "", "a");
  ASSERT_FALSE(replies[1].ok());
  EXPECT_EQ(replies[1].error().kind, quillon::ErrorKind::kBadRequest);
  ASSERT_FALSE(replies[2].ok());
  EXPECT_EQ(replies[2].error().kind, quillon::ErrorKind::kUnreachable);
  EXPECT_EQ(replies[3].ok() ? replies[3]->body : "", "c");
  EXPECT_EQ(peer.seen().second, 3 + 3);  // the drop was asked once

  // The request's deadline passes while the second reply is awaited.
  auto start = Clock::now();
  {
    quillon::DeadlineScope scope(Clock::now() + std::chrono::seconds(1));
    replies = client->sendAll(peer.requests({"/hold/0/a", "/hold/8000/b"}));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));  // long before 8 s
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].ok() ? replies[0]->body : "", "a");
  EXPECT_FALSE(replies[1].ok());
}

// With two turns at the peer, two callers sending five requests each at
// once get all ten answered, never more than two held by the peer at once.
TEST(OutboundBatch, TakesOnlyTheFreeTurnsAndCallersDoNotHoldEachOtherUp) {
  GatherPeer peer;
  auto client = peer.client(2);
  std::vector<std::vector<std::string>> got(2);
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&, t] {
      got[t] = bodiesOf(client->sendAll(peer.requests(
          {"/hold/150/1", "/hold/150/2", "/hold/150/3", "/hold/150/4", "/hold/150/5"})));
    });
  for (auto& c : callers) c.join();
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  auto [most, total] = peer.seen();
  EXPECT_EQ(total, 10);
  EXPECT_LE(most, 2);
  EXPECT_EQ(client->counts().busy, 0u);
}

TEST(OutboundPool, KeepsAConnectionForEachExchangeInFlightAndResumesTls) {
  CountingPeer peer;
  auto client = peer.client();
  // 80 exchanges in flight at once, five times over: the connections of
  // the first round carry the other four (a fixed cap below 80 would close
  // the rest after each round and open them again).
  constexpr int kThreads = 80, kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        if (!peer.send(*client, "GET", "/").ok()) ++failed;
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed, 0);
  }
  quillon::HttpClientCounts c = client->counts();
  // A POST takes a kept connection only if it was in use within the last
  // second (so before anything else here); after a longer pause each POST
  // opens one, resuming TLS.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.send(*client, "POST", "/").ok());
  EXPECT_EQ(client->counts().opened, c.opened);
  EXPECT_EQ(c.exchanges, uint64_t{kThreads * kRounds});
  EXPECT_LE(c.opened, uint64_t{kThreads});
  EXPECT_EQ(peer.seen().first, static_cast<int>(c.opened));

  auto before = peer.seen();
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::shared_ptr<quillon::HttpClient> fresh = peer.client();
    ASSERT_TRUE(peer.send(*fresh, "GET", "/").ok());  // a TLS session to resume
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(peer.send(*fresh, "POST", "/").ok());
    EXPECT_EQ(fresh->counts().opened, 2u);
    EXPECT_EQ(fresh->counts().resumed, 1u);
  }
  auto after = peer.seen();
  EXPECT_EQ(after.first - before.first, 4 + 1);  // and the first asking connection
  EXPECT_EQ(after.second - before.second, 2);
}

// A kept connection left idle past the 4 s it may still be used is
// closed by the client, though no exchange comes to find it stale.
TEST(OutboundPool, ClosesIdleConnectionsWithoutFurtherTraffic) {
  CountingPeer peer;
  auto client = peer.client();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] { EXPECT_TRUE(peer.send(*client, "GET", "/").ok()); });
  for (auto& t : threads) t.join();
  const uint64_t opened = client->counts().opened;
  ASSERT_GE(opened, 1u);
  auto until = Clock::now() + std::chrono::seconds(30);
  int closed = 0;
  while ((closed = peer.closed()) < static_cast<int>(opened) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(closed, static_cast<int>(opened));
  EXPECT_EQ(client->counts().opened, opened);  // and nothing was sent meanwhile
}

TEST(OutboundPool, ABusyPeerTurnsAwayWhatWaitedPastTheQueueTimeWithoutSendingIt) {
  CountingPeer peer;
  auto client = peer.client(2, 1);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0}, busy{0};
  auto start = Clock::now();
  std::vector<Clock::duration> busyAfter;
  std::mutex mu;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      auto r = peer.send(*client, "GET", "/slow");
      if (r.ok()) {
        ++answered;
      } else {
        ++busy;
        EXPECT_NE(r.error().text.find("peer busy"), std::string::npos) << r.error().text;
        std::lock_guard<std::mutex> lock(mu);
        busyAfter.push_back(Clock::now() - start);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(busy, 2);
  // After the queue time (1 s), long before a slot frees (6 s).
  for (auto took : busyAfter) {
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
  }
  EXPECT_EQ(client->counts().exchanges, 2u);
  EXPECT_EQ(client->counts().busy, 2u);
}

TEST(OutboundDeadline, ARequestsDeadlineEndsItsCallsOnPoolThreadsToo) {
  CountingPeer peer;
  auto client = peer.client();
  quillon::DeadlineScope scope(Clock::now() + std::chrono::seconds(1));
  auto start = Clock::now();
  std::vector<int> ok(3, 1);  // not vector<bool>: its bits share words across threads
  quillon::WorkPool pool(3);
  pool.forEach(3, [&](size_t i) { ok[i] = peer.send(*client, "GET", "/slow").ok(); });
  auto took = Clock::now() - start;
  EXPECT_EQ(ok, std::vector<int>(3, 0));
  // At the deadline (1 s), long before the peer answers (6 s).
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // Once it has passed, nothing more is sent.
  auto r = peer.send(*client, "GET", "/");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("deadline"), std::string::npos) << r.error().text;
  EXPECT_EQ(client->counts().pastDeadline, 1u);
}

}  // namespace
