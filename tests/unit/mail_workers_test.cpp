// The mail workers with a mail sender that blocks until told: posting never
// waits, no more mails are in flight than there are workers, and a mail
// that fails or finds the queue full leaves one console line without the
// mail's content.
#include "mail/mail_workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace quillon;

namespace {

class GatedMailer : public Mailer {
 public:
  Result<Unit> sendMail(const Mail& mail) override {
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    --inFlight_;
    ++sent_;
    if (mail.recipient.rfind("fail", 0) == 0)
      return makeError(ErrorKind::kRefused, "550 mailbox unavailable");
    return Unit{};
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int maxInFlight() const { return maxInFlight_; }
  int sent() const { return sent_; }
  int inFlight() const { return inFlight_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> inFlight_{0}, maxInFlight_{0}, sent_{0};
};

// Standard output of the enclosed code, through a temporary file.
class CaptureStdout {
 public:
  CaptureStdout() : path_(std::string(::testing::TempDir()) + "/mail-workers-out") {
    std::fflush(stdout);
    saved_ = dup(1);
    FILE* f = std::fopen(path_.c_str(), "w");
    dup2(fileno(f), 1);
    std::fclose(f);
  }
  std::string finish() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(MailWorkers, PostingNeverWaitsAndAtMostTheWorkersSendAtOnce) {
  auto mailer = std::make_shared<GatedMailer>();
  {
    MailWorkers workers(mailer, 3, 100);
    EXPECT_EQ(workers.threads(), 3u);
    for (int i = 0; i < 20; ++i) workers.post({"b", "s", "u" + std::to_string(i) + "@x.org", {}});
    // All twenty are accepted while no mail can be delivered.
    ASSERT_TRUE(eventually([&] { return mailer->inFlight() == 3; }));
    mailer->open();
    ASSERT_TRUE(eventually([&] { return mailer->sent() == 20; }));
  }
  EXPECT_EQ(mailer->maxInFlight(), 3);
}

TEST(MailWorkers, FailuresAndOverflowGiveOneLineNamingTheRecipient) {
  auto mailer = std::make_shared<GatedMailer>();
  CaptureStdout capture;
  {
    MailWorkers workers(mailer, 1, 2);
    workers.post({"secret body", "s", "fail@x.org", {}});
    ASSERT_TRUE(eventually([&] { return mailer->inFlight() == 1; }));
    workers.post({"secret body", "s", "a@x.org", {}});
    workers.post({"secret body", "s", "b@x.org", {}});
    workers.post({"secret body", "s", "c@x.org", {}});  // the queue holds two
    mailer->open();
    ASSERT_TRUE(eventually([&] { return mailer->sent() == 3; }));
  }
  std::string out = capture.finish();
  EXPECT_NE(out.find("mail to fail@x.org not sent: 550 mailbox unavailable\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("mail to c@x.org not sent: too many mails are waiting\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("a@x.org"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret body"), std::string::npos) << out;
}
