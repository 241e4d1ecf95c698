// The console link against an in-memory engine and a fake process
// launcher: which console and which lines are used, what the runner gets,
// the link, the local port choice and every error reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "process/process.h"
#include "routes/console.h"
#include "support/engine_fake.h"

using namespace quillon;
using namespace enginetest;

namespace {

// Drives answerConsole against canned engine replies and a recording launcher, then checks the
// reply, the runner's arguments and the engine requests. A request reads the VM's console list,
// posts for the connection file of the first console listed, takes host, port and password from
// its lines, and answers with a browser link on the drawn local port. World wires the parts
// together and needs its canned replies before ask() is called, since an unanswered target reads
// as an empty 404. The last test swaps in the real draw and port check, then exercises
// ConsolePortLease directly.
const std::string kUser = "Basic amRvZUBJUEE6UGFzc3cwcmQh";
const std::string kVm = "9e846cae-af91-4b58-a80f-af498a85dfc4";
// The two lists differ in which console comes first. With kSpiceFirst the spice id must be the one
// asked for, so the choice goes by position and not by protocol.
const std::string kVnc = R"({"graphics_console":[{"protocol":"vnc","id":"766e63"}]})";
const std::string kSpiceFirst = R"({"graphics_console":[{"protocol":"spice","id":"7370696365"},)"
                                R"({"protocol":"vnc","id":"766e63"}]})";

class FakeLauncher : public ProcessLauncher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
  };
  // run() returns this without starting any process, so a test sets it before it asks.
  Result<ProcessExit> outcome = ProcessExit{false, 0};

  Result<ProcessExit> run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({program, args, limit});
    return outcome;
  }
  // Hands out a copy made under the lock, so a test can index into it while the launcher stays
  // usable.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// http must be declared before engine, because members are initialised in that order and
// engineOver(http) uses it. Both share the one FakeHttp, so replies added later still reach the
// engine client.
struct World {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<EngineClient> engine = engineOver(http);
  FakeLauncher runner;
  ConsoleSetup setup;

  // The fixed draw and the check that refuses nothing make the local port predictable: 5873 in the
  // link and in the runner's third argument.
  World() {
    setup.portalHost = "portal.example.com";
    setup.runner = "/root/novncRunner";
    setup.draw = [] { return 5873; };
    setup.taken = [](int) { return false; };
  }
  void consoles(const std::string& list) {
    http->answer("/vms/" + kVm + "/graphicsconsoles", 200, list);
  }
  // Building the reply through Json escapes the newlines and quotes in the text, so a case can
  // hold raw file lines.
  void file(const std::string& consoleId, const std::string& text) {
    http->answer("/vms/" + kVm + "/graphicsconsoles/" + consoleId + "/remoteviewerconnectionfile",
                 200, Json{{"remote_viewer_connection_file", text}}.dump());
  }
  Answer ask(const std::string& vm = kVm) {
    return answerConsole(setup, *engine, runner, kUser, vm);
  }
};

std::string linkOf(int port, const std::string& password) {
  return "http://portal.example.com:" + std::to_string(port) +
         "/vnc.html?autoconnect=true&password=" + password;
}

Json ok(int port, const std::string& password) {
  return Json{{"message", linkOf(port, password)}, {"origin", "ovirt-VNC"}, {"code", 1000}};
}

}  // namespace

TEST(Console, ConnectionFilesAndWhatTheRunnerGets) {
  // These lines follow the password line. Cases with and without them are accepted, so lines after
  // the fifth do not matter.
  const std::string tail = "\n# Password is valid for 120 seconds.\ndelete-this-file=1\n";
  struct Case {
    const char* name;
    std::string consoles, consoleId, file;
    std::vector<std::string> args;  // empty: no runner, a 502
    std::string password;
  };
  // The first line is skipped, and the third, fourth and fifth give host, port and password
  // whatever their keys say. A value runs from the first '=' to the next one: "port=5901=1" gives
  // 5901 and "password=ab=cd" gives ab. Fewer than five lines, or a needed line without '=', ends
  // in a 502.
  for (const Case& c : {
           Case{"vnc",
                kVnc,
                "766e63",
                "[virt-viewer]\ntype=vnc\nhost=H\nport=5901\npassword=W" + tail,
                {"5901", "H", "5873"},
                "W"},
           Case{"spice first",
                kSpiceFirst,
                "7370696365",
                "[virt-viewer]\ntype=spice\nhost=192.0.2.41\nport=5900\npassword=V5kNGgCR" + tail,
                {"5900", "192.0.2.41", "5873"},
                "V5kNGgCR"},
           Case{"values holding =",
                kVnc,
                "766e63",
                "[virt-viewer]\ntype=vnc\nhost=h=x\nport=5901=1\npassword=ab=cd" + tail,
                {"5901", "h", "5873"},
                "ab"},
           Case{"lines by position",
                kVnc,
                "766e63",
                "[virt-viewer]\ntitle=x\nport=10.0.0.9\nhost=5999\nsecret=pw\n",
                {"5999", "10.0.0.9", "5873"},
                "pw"},
           Case{"shell text",
                kVnc,
                "766e63",
                "[virt-viewer]\ntype=vnc\nhost=$(touch /tmp/x);`id`'\" |\nport=59 01&\npassword=p",
                {"59 01&", "$(touch /tmp/x);`id`'\" |", "5873"},
                "p"},
           Case{"four lines", kVnc, "766e63", "[virt-viewer]\ntype=vnc\nhost=H\nport=5901", {}, ""},
           Case{"line without =",
                kVnc,
                "766e63",
                "[virt-viewer]\ntype=vnc\nhost H\nport=5901\npassword=W" + tail,
                {},
                ""},
           Case{"empty file", kVnc, "766e63", "", {}, ""},
           Case{"no consoles", "{ }", "766e63", "[virt-viewer]\na=\nb=\nc=\nd=\n", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    World w;
    w.consoles(c.consoles);
    w.file(c.consoleId, c.file);
    Answer a = w.ask();
    auto calls = w.runner.calls();
    if (c.args.empty()) {
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.body["origin"], "ovirt-VNC");
      EXPECT_EQ(a.body["code"], 1001);
      EXPECT_TRUE(calls.empty());
      continue;
    }
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, ok(5873, c.password));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "/root/novncRunner");
    // The arguments are compared one by one, so "59 01&" has to arrive as a single argument with
    // its space and ampersand unchanged, and not as part of a command line.
    EXPECT_EQ(calls[0].args, c.args);
    EXPECT_EQ(calls[0].limit, std::chrono::seconds(30));
  }
}

TEST(Console, EngineExchangesAndIdentifiersAsOneSegment) {
  World w;
  // The slash, space and question mark must be escaped, or the identifier would spread over
  // several path segments or start a query. The fake matches whole URLs, so a target encoded
  // differently would get a 404 and no link.
  const std::string vm = "../x y?", vmPath = "..%2Fx%20y%3F";
  w.http->answer("/vms/" + vmPath + "/graphicsconsoles", 200,
                 R"({"graphics_console":[{"protocol":"vnc","id":"a/b#"}]})");
  w.http->answer(
      "/vms/" + vmPath + "/graphicsconsoles/a%2Fb%23/remoteviewerconnectionfile", 200,
      R"({"remote_viewer_connection_file":"[virt-viewer]\ntype=vnc\nhost=H\nport=1\npassword=W"})");
  EXPECT_EQ(w.ask(vm).status, 200);
  auto sent = w.http->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, "{\n}");
  // Borrows HttpResponse for its header() lookup; the status 0 and the empty body play no part.
  HttpResponse headers{0, sent[1].headers, ""};
  EXPECT_EQ(headers.header("Content-Type"), "application/json");
  EXPECT_EQ(headers.header("Version"), "4");
  EXPECT_EQ(headers.header("Accept"), "application/json");
  EXPECT_EQ(headers.header("Authorization"), kUser);
}

TEST(Console, RunnerOutcomesLeaveTheReplyAlone) {
  for (Result<ProcessExit> outcome :
       {Result<ProcessExit>(ProcessExit{true, 137}), Result<ProcessExit>(ProcessExit{false, 1}),
        Result<ProcessExit>(makeError(ErrorKind::kBadRequest, "cannot start: No such file"))}) {
    World w;
    w.consoles(kVnc);
    w.file("766e63", "[virt-viewer]\ntype=vnc\nhost=H\nport=5901\npassword=W\n");
    w.runner.outcome = outcome;
    Answer a = w.ask();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, ok(5873, "W"));
  }
}

TEST(Console, UnreachableEngineStartsNoRunner) {
  for (const std::string& down :
       {"/vms/" + kVm + "/graphicsconsoles",
        "/vms/" + kVm + "/graphicsconsoles/766e63/remoteviewerconnectionfile"}) {
    World w;
    w.consoles(kVnc);
    // Has to come after consoles(): in the first round both write the same target, and the later
    // entry replaces the earlier one. In the second round the list still answers and the
    // connection file request fails.
    w.http->unreachable(down);
    Answer a = w.ask();
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body["code"], 1001);
    EXPECT_TRUE(w.runner.calls().empty());
  }
}

TEST(Console, LocalPortsAreDrawnInRangeAndAwayFromBoundPorts) {
  // Eight requests with the real draw and check: each a port in range,
  // the same in the runner's arguments and in the link.
  World w;
  w.consoles(kVnc);
  w.file("766e63", "[virt-viewer]\ntype=vnc\nhost=H\nport=5901\npassword=W\n");
  w.setup.draw = drawConsolePort;
  w.setup.taken = localPortTaken;
  for (int i = 0; i < 8; ++i) {
    Answer a = w.ask();
    // The third argument is the local port, which has to match the one in the link.
    int port = std::stoi(w.runner.calls().back().args[2]);
    EXPECT_GE(port, 5800);
    EXPECT_LE(port, 5999);
    EXPECT_EQ(a.body, ok(port, "W"));
  }

  // A port bound on this host is drawn again.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int heldPort = 0;
  // Tries the range upwards until a bind succeeds. A failed bind leaves the socket unbound, so the
  // same descriptor can be tried on the next port.
  for (int p = 5800; p <= 5999 && !heldPort; ++p) {
    addr.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) heldPort = p;
  }
  ASSERT_NE(heldPort, 0);
  ASSERT_EQ(listen(held, 1), 0);
  EXPECT_TRUE(localPortTaken(heldPort));
  // The busy port comes up twice and then a free one, so a lease must go back to the draw two
  // times before it settles.
  std::vector<int> draws{heldPort, heldPort, 0};
  for (int p = 5800; p <= 5999 && !draws[2]; ++p)
    if (p != heldPort && !localPortTaken(p)) draws[2] = p;
  size_t next = 0;
  auto sequence = [&] { return draws[next++ % draws.size()]; };
  {
    ConsolePortLease lease(sequence, localPortTaken);
    EXPECT_EQ(lease.port(), draws[2]);
    EXPECT_EQ(next, 3u);
    // A request beside it, before any relay has bound that port, does not get it.
    next = 2;
    // The draw starts at index 2, the port leased above. The check calls nothing taken, so it is
    // the live lease that refuses it; the index then wraps to 0 and heldPort is accepted.
    ConsolePortLease beside(sequence, [](int) { return false; });
    EXPECT_EQ(beside.port(), heldPort);
  }
  next = 2;
  EXPECT_EQ(ConsolePortLease(sequence, localPortTaken).port(),
            draws[2]);  // released with its request
  close(held);
  EXPECT_FALSE(localPortTaken(heldPort));

  // Twenty refused draws: the last one is used rather than none.
  int count = 0;
  // The draws run from 5800 to 5800 + 19 = 5819, and all are refused.
  EXPECT_EQ(ConsolePortLease([&] { return 5800 + count++; }, [](int) { return true; }).port(),
            5819);
  EXPECT_EQ(count, 20);
}
