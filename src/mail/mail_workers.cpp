// The mail workers. One thread looks at the outbox and claims as many mails
// as there are free senders, so an instance never holds mail it cannot send
// at once, and hands each to a thread of the senders' executor; the senders
// hand each result back to the outbox. A mail is sent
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
    : mailer_(std::move(mailer)),
      outbox_(std::move(outbox)),
      options_(options),
      senders_(std::max<size_t>(1, options.workers)),
      sending_(senders_) {
  Result<std::string> bytes = randomBytes(8);
  claimPrefix_ =
      bytes ? hex(bytes.value())
            : std::to_string(::getpid()) + "." +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  poller_ = std::thread([this] { pollLoop(); });
}

// The executor's own end, after this body, runs what it still holds: the
// mails claimed but not started, which send() lets go of once stop_ is set.
MailWorkers::~MailWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  pollWake_.notify_all();
  poller_.join();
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
  auto idle = [this] { return senders_ - claimed_; };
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
    if (got && !got->empty()) {
      claimed_ += got->size();
      lock.unlock();
      for (QueuedMail& q : got.value()) handOver(std::move(q));
      lock.lock();
    }
    pollWake_.wait_for(lock, options_.poll,
                       [&] { return stop_ || ((posted_ || more_) && idle() > 0); });
  }
}

// At most senders_ mails are claimed at once, so a mail waits in the
// executor's queue only for a sender that is just ending. When no sender
// thread can be started at all, the poller sends the mail itself.
void MailWorkers::handOver(QueuedMail queued) {
  auto held = std::make_shared<QueuedMail>(std::move(queued));
  std::function<void()> job = [this, held] { send(*held); };
  if (!sending_.tryPost(job)) job();
}

void MailWorkers::send(const QueuedMail& q) {
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping = stop_;
  }
  if (stopping)  // not started before the end: due again at once
    (void)outbox_->retryLater(q.id, q.claim, 0, q.lastError);
  else
    deliver(q);
  std::lock_guard<std::mutex> lock(mu_);
  --claimed_;
  pollWake_.notify_one();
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
