// Mail that outlives its request (welcome and reset links): it is written
// to the durable outbox before the request is answered, and a small bounded
// set of sender threads sends it from there, trying again with growing
// pauses until it is sent or its link expires. A slow or absent SMTP server
// never holds up a reply, and no mail is lost when the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/executor.h"
#include "mail/mailer.h"
#include "mail/outbox.h"

namespace quillon {

struct MailWorkerOptions {
  size_t workers = 4;  // mails sent at once (each on a thread of its own), at least 1
  // How often the outbox is looked at when nothing new was posted here (for
  // mail due again, and mail posted by other instances).
  std::chrono::milliseconds poll{1000};
  int leaseSeconds = 120;       // a mail held this long is anyone's again
  int firstRetrySeconds = 5;    // pause after the first failure, doubling
  int maxRetrySeconds = 300;    // the longest pause
  int expirySweepSeconds = 30;  // how often expired mail is given up
};

class MailWorkers {
 public:
  MailWorkers(std::shared_ptr<Mailer> mailer, std::shared_ptr<Outbox> outbox,
              MailWorkerOptions options);
  // Lets go of mail claimed but not started (it is due again at once), lets
  // the mails under way finish, and waits for the threads to end.
  ~MailWorkers();
  MailWorkers(const MailWorkers&) = delete;
  MailWorkers& operator=(const MailWorkers&) = delete;

  // Stores `mail` in the outbox, to be sent within `lifetimeSeconds`, and
  // returns without sending. Fails (kDatabase) when it cannot be stored; the
  // caller must then not say the mail is on its way. A mail that may never
  // be sent (see checkMail) is not stored: one console line says so, and
  // that is not a failure of the call.
  [[nodiscard]] Result<Unit> post(const Mail& mail, int lifetimeSeconds);

  // The most mails sent at once.
  size_t threads() const { return senders_; }

 private:
  void pollLoop();
  void handOver(QueuedMail queued);
  void send(const QueuedMail& queued);
  void deliver(const QueuedMail& queued);
  std::string nextClaim();

  std::shared_ptr<Mailer> mailer_;
  std::shared_ptr<Outbox> outbox_;
  const MailWorkerOptions options_;
  std::string claimPrefix_;
  std::atomic<uint64_t> claims_{0};

  const size_t senders_;

  std::mutex mu_;
  std::condition_variable pollWake_;
  size_t claimed_ = 0;   // handed to the senders and not ended
  bool posted_ = false;  // a mail was posted since the last look
  bool more_ = false;    // the last look filled every free sender
  bool stop_ = false;
  std::thread poller_;
  // Last: it ends (letting go of the mails it still holds) before the
  // state its jobs use.
  Executor sending_;
};

// "mail to <recipient> not sent: <reason>", the console line of a failed
// mail. CR and LF in the recipient are shown as blanks.
void reportMailFailure(const Mail& mail, const std::string& reason);

}  // namespace quillon
