// The outbound client against real peers: a slow peer is given up when
// OutboundTimeout has passed and is asked once; a certificate must name the
// host it is presented for, loopback included, for HTTPS peers and for the
// mail server's STARTTLS alike.
#include "transport/outbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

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
    world.peers.control(c.peerPort, "POST", "latency", R"({"ms":8000})");
    auto start = Clock::now();
    qtest::Response r = c.call();
    auto took = Clock::now() - start;
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    // A resend would follow the timeout at once.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    json log = json::parse(world.peers.control(c.peerPort, "GET", "log"), nullptr, false);
    EXPECT_EQ(requestsFor(log, c.path), 1u) << log.dump();
    world.peers.control(c.peerPort, "POST", "latency", R"({"ms":0})");
  }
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

}  // namespace
