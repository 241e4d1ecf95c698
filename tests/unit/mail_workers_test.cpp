// The mail workers over an outbox in memory, with a mail sender that blocks
// until told: posting stores and never waits, no more mails are in flight
// than there are workers, a failed mail is tried again with growing pauses
// until it is sent, and each failure leaves a console line without the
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

// Runs MailWorkers between two fakes: an outbox that keeps its rows in a vector, and a mailer that
// holds every send at a gate until open() is called. A posted mail becomes a row, is claimed, goes
// through sendMail, and then leaves by remove, goes back by retryLater or is collected by
// takeExpired. The fakes are shared with the workers' threads, so their lists are changed under a
// mutex, and the tests poll with eventually() instead of expecting a result at once.
class GatedMailer : public Mailer {
 public:
  Result<Unit> sendMail(const Mail& mail) override {
    // Counted before the gate, so that a send blocked there is in flight for the tests.
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 2 and seen =
    // 1, if another thread has stored 3 meanwhile, seen becomes 3 and the loop ends without
    // lowering it.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate lets a send through at once when the gate is already open, and sends it back
    // to waiting after a spurious wakeup. The gate never closes again.
    cv_.wait(lock, [this] { return open_; });
    --inFlight_;
    // Counts each attempt that passed the gate, the failing ones too, so it can exceed the number
    // of mails.
    ++sent_;
    // Only a recipient that starts with "fail" uses up a failure, because && stops before the
    // decrement for others. With failuresLeft_ = 4, four attempts are refused and the fifth finds
    // 0 and is delivered.
    if (mail.recipient.rfind("fail", 0) == 0 && failuresLeft_-- > 0)
      return makeError(ErrorKind::kRefused, "550 mailbox unavailable");
    delivered_.push_back(mail.recipient);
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
  std::atomic<int> failuresLeft_{0};
  // Returns a copy made under the lock, since a worker may be appending while the test looks.
  std::vector<std::string> delivered() {
    std::lock_guard<std::mutex> lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> inFlight_{0}, maxInFlight_{0}, sent_{0};
  std::vector<std::string> delivered_;  // under mu_
};

// The outbox's rules in memory, a "second" of delay lasting a millisecond.
class MemoryOutbox : public Outbox {
 public:
  Result<Unit> add(const Mail& mail, int lifetimeSeconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A refused mail leaves no row and uses no id.
    if (down) return makeError(ErrorKind::kDatabase, "database down");
    Row r;
    r.q.id = ++lastId_;
    r.q.mail = mail;
    r.expires = Clock::now() + std::chrono::milliseconds(lifetimeSeconds);
    rows_.push_back(r);
    return Unit{};
  }
  // Hands out up to `max` rows that are unclaimed, due and not expired, and marks them, so that
  // two workers never get the same row. The last parameter plays no part here.
  Result<std::vector<QueuedMail>> claim(const std::string& claim, size_t max, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<QueuedMail> out;
    for (Row& r : rows_) {
      if (out.size() == max || !r.claim.empty() || r.due > Clock::now() ||
          r.expires <= Clock::now())
        continue;
      r.claim = claim;
      // Counted in the row before the copy is made: the caller sees the present attempt included,
      // and the count survives a retryLater.
      ++r.q.attempts;
      out.push_back(r.q);
      out.back().claim = claim;
    }
    return out;
  }
  Result<Unit> remove(int64_t id, const std::string& claim) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Id and claim must both match, so a worker can't remove a row that is held under another
    // claim. No match is still a success.
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [&](const Row& r) { return r.q.id == id && r.claim == claim; }),
                rows_.end());
    return Unit{};
  }
  Result<Unit> retryLater(int64_t id, const std::string& claim, int delaySeconds,
                          const std::string& why) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (Row& r : rows_) {
      if (r.q.id != id || r.claim != claim) continue;
      // Without a claim the row can be handed out again, but only once `due` has passed.
      r.claim.clear();
      r.due = Clock::now() + std::chrono::milliseconds(delaySeconds);
      r.q.lastError = why;
      // Records the seconds as asked for, not the shortened pause, so that the tests can compare
      // them with the options.
      delays.push_back(delaySeconds);
    }
    return Unit{};
  }
  Result<std::vector<QueuedMail>> takeExpired(const std::string&, size_t max) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<QueuedMail> out;
    for (auto it = rows_.begin(); it != rows_.end() && out.size() < max;) {
      // A claimed row stays even when expired, because a worker may be sending it at this moment.
      if (it->claim.empty() && it->expires <= Clock::now()) {
        out.push_back(it->q);
        // erase returns the next row, which is why only the other branch advances the iterator.
        it = rows_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return rows_.size();
  }
  std::atomic<bool> down{false};
  std::vector<int> delays;  // of retryLater, in order

 private:
  using Clock = std::chrono::steady_clock;
  struct Row {
    QueuedMail q;
    std::string claim;
    // A new row is due from the start, so its first attempt needs no pause.
    Clock::time_point due = Clock::now();
    Clock::time_point expires;
  };
  std::mutex mu_;
  int64_t lastId_ = 0;
  std::vector<Row> rows_;
};

// Short intervals, so that retries and expiry happen well within the limit of eventually().
MailWorkerOptions fast(size_t workers) {
  MailWorkerOptions o;
  o.workers = workers;
  o.poll = std::chrono::milliseconds(5);
  o.expirySweepSeconds = 0;
  return o;
}

// Standard output of the enclosed code, through a temporary file.
class CaptureStdout {
 public:
  CaptureStdout() : path_(std::string(::testing::TempDir()) + "/mail-workers-out") {
    // Text still buffered belongs to the real output; unflushed, it would end up in the file.
    std::fflush(stdout);
    saved_ = dup(1);
    FILE* f = std::fopen(path_.c_str(), "w");
    // Descriptor 1 now refers to the file too, so closing `f` below leaves it open for printing.
    dup2(fileno(f), 1);
    std::fclose(f);
  }
  // To be called once: it flushes what was printed into the file before it puts the saved
  // descriptor back, then reads the file. In the other order the last lines would go to the real
  // output.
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

// Asks up to 500 times with 10 ms between, about five seconds, and returns as soon as the
// condition holds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(MailWorkers, PostingStoresAndAtMostTheWorkersSendAtOnce) {
  auto mailer = std::make_shared<GatedMailer>();
  auto outbox = std::make_shared<MemoryOutbox>();
  {
    MailWorkers workers(mailer, outbox, fast(3));
    EXPECT_EQ(workers.threads(), 3u);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(workers.post({"b", "s", "u" + std::to_string(i) + "@x.org", {}}, 60000).ok());
    // All twenty are stored while no mail can be delivered.
    ASSERT_TRUE(eventually([&] { return mailer->inFlight() == 3; }));
    // Claimed rows stay stored until they are removed: 3 at the gate and 17 waiting make 20.
    EXPECT_EQ(outbox->size(), 20u);
    mailer->open();
    ASSERT_TRUE(eventually([&] { return mailer->sent() == 20; }));
    // A separate wait, because sendMail counts a mail before the worker can remove its row.
    ASSERT_TRUE(eventually([&] { return outbox->size() == 0; }));
  }
  EXPECT_EQ(mailer->maxInFlight(), 3);
  EXPECT_EQ(mailer->delivered().size(), 20u);

  // A mail that cannot be stored is the caller's failure.
  outbox->down = true;
  MailWorkers workers(mailer, outbox, fast(1));
  EXPECT_FALSE(workers.post({"b", "s", "a@x.org", {}}, 60000).ok());
}

TEST(MailWorkers, AFailedMailIsTriedAgainWithGrowingPausesUntilItIsSent) {
  auto mailer = std::make_shared<GatedMailer>();
  mailer->open();
  // Four refusals are just enough to see the pause grow and then reach its upper limit.
  mailer->failuresLeft_ = 4;
  auto outbox = std::make_shared<MemoryOutbox>();
  CaptureStdout capture;
  {
    MailWorkerOptions o = fast(2);
    o.firstRetrySeconds = 5;
    o.maxRetrySeconds = 30;
    MailWorkers workers(mailer, outbox, o);
    ASSERT_TRUE(workers.post({"secret body", "s", "fail@x.org", {}}, 60000).ok());
    // Never stored: it could not be sent however often it was tried.
    ASSERT_TRUE(workers.post({"secret body", "s\r\nBcc: evil@x.org", "b@x.org", {}}, 60000).ok());
    ASSERT_TRUE(eventually([&] { return mailer->delivered().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return outbox->size() == 0; }));
  }
  // The pause doubles from 5 and is capped at 30: 5, 10, 20, then 30 in place of 40. In this
  // outbox they add up to 65 ms.
  EXPECT_EQ(outbox->delays, (std::vector<int>{5, 10, 20, 30}));
  // Four refusals and one delivery; the mail with the line break in its subject never reached the
  // mailer.
  EXPECT_EQ(mailer->sent(), 5);
  std::string out = capture.finish();
  EXPECT_NE(out.find("mail to fail@x.org not sent: 550 mailbox unavailable; trying again in 5 s\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("mail to b@x.org not sent: the subject holds a line break\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("secret body"), std::string::npos) << out;
}

TEST(MailWorkers, MailWhoseLinkExpiredIsGivenUpWithOneLine) {
  auto mailer = std::make_shared<GatedMailer>();
  mailer->open();
  // More refusals than can be used up in the mail's 50 ms of life, so that only expiry can empty
  // the outbox.
  mailer->failuresLeft_ = 1000;
  auto outbox = std::make_shared<MemoryOutbox>();
  CaptureStdout capture;
  {
    MailWorkerOptions o = fast(1);
    o.firstRetrySeconds = 10;
    MailWorkers workers(mailer, outbox, o);
    ASSERT_TRUE(workers.post({"b", "s", "fail-old@x.org", {}}, 50).ok());
    ASSERT_TRUE(eventually([&] { return outbox->size() == 0; }));
  }
  // Only a lower bound, since the number of attempts that fit into 50 ms depends on the machine.
  EXPECT_GE(mailer->sent(), 1);
  std::string out = capture.finish();
  EXPECT_NE(out.find("mail to fail-old@x.org not sent: its link expired (last failure: 550 "
                     "mailbox unavailable)\n"),
            std::string::npos)
      << out;
}
