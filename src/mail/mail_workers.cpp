// The mail workers. Nothing is retried: a failed mail is reported once on
// the console, as a mail sent from the request's thread would have been.
#include "mail/mail_workers.h"

#include <algorithm>

#include "base/log.h"
#include "base/metrics.h"

namespace quillon {

void reportMailFailure(const Mail& mail, const std::string& reason) {
  std::string recipient = mail.recipient;
  std::replace_if(
      recipient.begin(), recipient.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  printLine("mail to " + recipient + " not sent: " + reason);
}

MailWorkers::MailWorkers(std::shared_ptr<Mailer> mailer, size_t workers, size_t queueLimit)
    : mailer_(std::move(mailer)), limit_(queueLimit) {
  for (size_t i = 0; i < std::max<size_t>(1, workers); ++i)
    threads_.emplace_back([this] { workerLoop(); });
}

MailWorkers::~MailWorkers() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void MailWorkers::post(Mail mail) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() < limit_) {
      queue_.push_back(std::move(mail));
      metrics::countMail(metrics::MailOutcome::kQueued);
      cv_.notify_one();
      return;
    }
  }
  reportMailFailure(mail, "too many mails are waiting");
}

void MailWorkers::workerLoop() {
  for (;;) {
    Mail mail;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      mail = std::move(queue_.front());
      queue_.pop_front();
    }
    Result<Unit> sent = mailer_->sendMail(mail);
    if (!sent) reportMailFailure(mail, sent.error().text);
  }
}

}  // namespace quillon
