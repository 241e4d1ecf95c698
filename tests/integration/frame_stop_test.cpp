// The frame in process, with a router and a middleware list of the test's
// own: the list runs for every request with a head (refusals included), and
// a graceful stop lets requests in flight finish while nothing new comes in.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "http/access_log.h"
#include "http/server.h"
#include "support/harness.h"

using namespace quillon;
using namespace qtest;

namespace {

// Notes what it sees; a request with "X-Answer: yes" is answered here.
class Recorder : public Middleware {
 public:
  // A refused request reaches this method too: req.refused then holds the status, so the note for
  // a 413 reads "in POST /fast refused 413", while one that was not refused ends after the path.
  Next onRequest(Request& req, Reply& reply) override {
    note("in " + req.method + " " + req.path +
         (req.refused ? " refused " + std::to_string(req.refused) : ""));
    // 299 is a status that no route here gives, so a test seeing it knows that the reply came from
    // the list and not from the /fast handler.
    if (req.header("X-Answer") == "yes") {
      reply.text(299, "answered");
      return Next::kAnswered;
    }
    // Set before the handler has run, so the test can check that a header added this early is
    // still on the handler's reply.
    reply.addHeader("X-Step", "seen");
    return Next::kContinue;
  }
  void onReply(const Request&, const Reply& reply, std::chrono::steady_clock::duration) override {
    note("out " + std::to_string(reply.status));
  }
  // Hands over the notes and leaves the list empty in one locked step, so each check sees just
  // what was noted since the last call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  // Server threads note while the test thread takes, hence the lock. mu_ is not recursive, so a
  // caller must not hold it already.
  void note(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class FrameInProcess : public ::testing::Test {
 protected:
  FrameInProcess() {
    router_.add({"GET", "/fast", [](Request&, Reply& r) { r.text(200, "fast"); }, "fast"});
    router_.add({"GET", "/slow",
                 [this](Request&, Reply& r) {
                   // Counted before the wait begins, so started_ == 1 tells the test that the
                   // request is in its handler and will stay there until release_ is set.
                   ++started_;
                   while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   r.text(200, "slow");
                 },
                 "slow"});
    setAccessLog(false);
    ServerOptions options;
    options.threads = 4;
    // Kept tiny so that a declared Content-Length of 17 is one byte over, which gives the 413
    // without any body being sent.
    options.maxBodyBytes = 16;
    server_ = std::make_unique<HttpServer>(router_, MiddlewareList{recorder_}, options);
    // Port "0" lets the system pick a free one, so the real number has to be read back from
    // address() afterwards.
    server_->listen("127.0.0.1", "0");
    server_->start();
    const std::string address = server_->address();
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }
  // release_ has to come before stop(): a test may end with a /slow handler still waiting, and
  // that handler leaves its loop on nothing but this flag.
  ~FrameInProcess() override {
    release_ = true;
    server_->stop();
  }

  // The handlers reach release_ and started_ through this. server_ is declared after them, the
  // router and the recorder, so it is destroyed before them.
  Router router_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::atomic<bool> release_{false};
  std::atomic<int> started_{0};
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Opens a new connection on each call, so polling it shows the state of the port at that moment.
bool refusesConnections(int port) { return RawConnection(port).closed(); }

}  // namespace

TEST_F(FrameInProcess, TheMiddlewareListRunsForEveryRequestWithAHead) {
  Response plain = http(port_, "GET", "/fast");
  EXPECT_EQ(plain.body, "fast");
  EXPECT_EQ(plain.header("X-Step"), "seen");
  EXPECT_EQ(recorder_->take(), (std::vector<std::string>{"in GET /fast", "out 200"}));

  Response answered = http(port_, "GET", "/fast", {{"X-Answer", "yes"}});
  EXPECT_EQ(answered.status, 299);
  EXPECT_EQ(answered.body, "answered");
  // "out 299" shows that onReply also runs for a reply given by the list itself.
  EXPECT_EQ(recorder_->take(), (std::vector<std::string>{"in GET /fast", "out 299"}));

  // A refusal after the head passes the list, but the reply is the frame's.
  std::string refused =
      rawExchange(port_, "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n");
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("X-Step"), std::string::npos) << refused;
  EXPECT_EQ(recorder_->take(), (std::vector<std::string>{"in POST /fast refused 413", "out 413"}));

  // A head the frame cannot read is no request: the list never sees it.
  rawExchange(port_, "GET / HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(recorder_->take(), std::vector<std::string>{});
}

TEST_F(FrameInProcess, DrainLetsRequestsInFlightFinishAndTakesNoNewOnes) {
  RawConnection idle(port_);
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the first request time to be answered, so that its connection is open but idle when the
  // counts are taken: two connections, one request in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RawConnection busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the drain could start before /slow is in its handler, and the counts below
  // would depend on timing.
  ASSERT_TRUE(eventually([&] { return started_ == 1; }, std::chrono::seconds(5)));
  FrameCounts counts = server_->counts();
  EXPECT_EQ(counts.connections, 2u);
  EXPECT_EQ(counts.inFlight, 1u);

  // drain() blocks until the last request is done or its time is up, so it runs on another thread
  // while this one watches the connections.
  auto drained =
      std::async(std::launch::async, [&] { return server_->drain(std::chrono::seconds(5)); });
  // The idle connection closes at once, and the port takes nothing new.
  std::string idleSaw = idle.readUntilClose(std::chrono::seconds(2));
  EXPECT_EQ(idleSaw.rfind("HTTP/1.1 200 ", 0), 0u) << idleSaw;
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(eventually([&] { return refusesConnections(port_); }, std::chrono::seconds(2)));
  // The /slow handler has not been released, so after another 200 ms the drain must still be
  // waiting.
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  release_ = true;
  std::string reply = busy.readUntilClose(std::chrono::seconds(5));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nConnection: Close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(busy.closed());
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(server_->counts().connections, 0u);
}

TEST_F(FrameInProcess, DrainGivesUpAfterItsGrace) {
  RawConnection busy(port_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started_ == 1; }, std::chrono::seconds(5)));
  auto start = std::chrono::steady_clock::now();
  // Nothing releases the handler before the fixture is destroyed, so the 300 ms run out and
  // drain() reports false. The bound of 2 s below leaves room for a slow machine.
  EXPECT_FALSE(server_->drain(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Giving up does not end the request: it still counts as in flight.
  EXPECT_EQ(server_->counts().inFlight, 1u);
}
