// Mail that outlives its request (welcome and reset links): a small fixed
// set of worker threads and a bounded queue in front of the mail sender, so
// a burst of requests cannot start a thread each and a slow SMTP server
// never holds up a reply.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mail/mailer.h"

namespace quillon {

class MailWorkers {
 public:
  // `workers` threads (at least 1) take mail from a queue of at most
  // `queueLimit` waiting messages.
  MailWorkers(std::shared_ptr<Mailer> mailer, size_t workers, size_t queueLimit);
  ~MailWorkers();  // sends what is queued, then joins the threads
  MailWorkers(const MailWorkers&) = delete;
  MailWorkers& operator=(const MailWorkers&) = delete;

  // Queues `mail` and returns at once. A mail that fails, or that finds the
  // queue full, is not sent: one console line names its recipient and the
  // reason.
  void post(Mail mail);

  size_t threads() const { return threads_.size(); }

 private:
  void workerLoop();

  std::shared_ptr<Mailer> mailer_;
  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Mail> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// "mail to <recipient> not sent: <reason>", the one console line of a
// failed mail. CR and LF in the recipient are shown as blanks.
void reportMailFailure(const Mail& mail, const std::string& reason);

}  // namespace quillon
