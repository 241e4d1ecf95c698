// The mail workers. One thread looks at the outbox and claims as many mails
// as there are idle senders, so an instance never holds mail it cannot send
// at once; the senders hand each result back to the outbox. A mail is sent
// at least once: one that went out but could not be taken out of the
// outbox (the database failed just then) goes again after its lease.
#include "mail/mail_workers.h"

#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/metrics.h"
#include "base/random.h"

namespace quillon {
namespace {

constexpr size_t kExpiredPerRound = 100;

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

void reportMailFailure(const Mail& mail, const std::string& reason) {
  std::string recipient = mail.recipient;
  std::replace_if(
      recipient.begin(), recipient.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  printLine("mail to " + recipient + " not sent: " + reason);
}

MailWorkers::MailWorkers(std::shared_ptr<Mailer> mailer, std::shared_ptr<Outbox> outbox,
                         MailWorkerOptions options)
    : mailer_(std::move(mailer)), outbox_(std::move(outbox)), options_(options) {
  Result<std::string> bytes = randomBytes(8);
  claimPrefix_ =
      bytes ? hex(bytes.value())
            : std::to_string(::getpid()) + "." +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  for (size_t i = 0; i < std::max<size_t>(1, options_.workers); ++i)
    senders_.emplace_back([this] { sendLoop(); });
  poller_ = std::thread([this] { pollLoop(); });
}

MailWorkers::~MailWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  pollWake_.notify_all();
  sendWake_.notify_all();
  poller_.join();
  for (auto& t : senders_) t.join();
  for (const QueuedMail& q : ready_) (void)outbox_->retryLater(q.id, q.claim, 0, q.lastError);
}

std::string MailWorkers::nextClaim() { return claimPrefix_ + "-" + std::to_string(++claims_); }

Result<Unit> MailWorkers::post(const Mail& mail, int lifetimeSeconds) {
  const std::string refused = checkMail(mail);
  if (!refused.empty()) {
    reportMailFailure(mail, refused);
    return Unit{};
  }
  Result<Unit> stored = outbox_->add(mail, lifetimeSeconds);
  if (!stored) return stored;
  metrics::countMail(metrics::MailOutcome::kQueued);
  {
    std::lock_guard<std::mutex> lock(mu_);
    posted_ = true;
  }
  pollWake_.notify_one();
  return Unit{};
}

void MailWorkers::pollLoop() {
  auto nextSweep = std::chrono::steady_clock::now();
  bool unreadable = false;  // the last look failed: say so once, not every second
  std::unique_lock<std::mutex> lock(mu_);
  auto idle = [this] { return senders_.size() - busy_ - ready_.size(); };
  while (!stop_) {
    const size_t free = idle();
    posted_ = false;
    lock.unlock();
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSweep) {
      nextSweep = now + std::chrono::seconds(options_.expirySweepSeconds);
      for (;;) {
        Result<std::vector<QueuedMail>> gone = outbox_->takeExpired(nextClaim(), kExpiredPerRound);
        if (!gone) break;
        for (const QueuedMail& q : gone.value())
          reportMailFailure(
              q.mail,
              "its link expired" +
                  (q.lastError.empty() ? std::string() : " (last failure: " + q.lastError + ")"));
        if (gone->size() < kExpiredPerRound) break;
      }
    }
    Result<std::vector<QueuedMail>> got = std::vector<QueuedMail>{};
    if (free > 0) got = outbox_->claim(nextClaim(), free, options_.leaseSeconds);
    if (!got && !unreadable) printLine("mail outbox not read: " + got.error().text);
    unreadable = !got;
    lock.lock();
    more_ = got && !got->empty() && got->size() == free;
    if (got) {
      for (QueuedMail& q : got.value()) ready_.push_back(std::move(q));
      sendWake_.notify_all();
    }
    pollWake_.wait_for(lock, options_.poll,
                       [&] { return stop_ || ((posted_ || more_) && idle() > 0); });
  }
}

void MailWorkers::sendLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    sendWake_.wait(lock, [this] { return stop_ || !ready_.empty(); });
    if (stop_) return;  // the destructor lets go of what is still waiting
    QueuedMail q = std::move(ready_.front());
    ready_.pop_front();
    ++busy_;
    lock.unlock();
    deliver(q);
    lock.lock();
    --busy_;
    pollWake_.notify_one();
  }
}

void MailWorkers::deliver(const QueuedMail& q) {
  Result<Unit> sent = mailer_->sendMail(q.mail);
  if (sent) {
    Result<Unit> removed = outbox_->remove(q.id, q.claim);
    if (!removed)
      printLine("mail to " + q.mail.recipient + " sent but still in the outbox (" +
                removed.error().text + "): it may go again in " +
                std::to_string(options_.leaseSeconds) + " s");
    return;
  }
  const int shift = static_cast<int>(std::clamp<int64_t>(q.attempts - 1, 0, 20));
  const int delay = static_cast<int>(std::min<int64_t>(
      options_.maxRetrySeconds, static_cast<int64_t>(options_.firstRetrySeconds) << shift));
  reportMailFailure(q.mail,
                    sent.error().text + "; trying again in " + std::to_string(delay) + " s");
  Result<Unit> later = outbox_->retryLater(q.id, q.claim, delay, sent.error().text);
  if (!later)
    printLine("mail to " + q.mail.recipient + " not rescheduled (" + later.error().text +
              "): it is due again in " + std::to_string(options_.leaseSeconds) + " s");
}

}  // namespace quillon
