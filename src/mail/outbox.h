// The durable outbox the mail workers deliver from: mail that outlives its
// request waits here until it is sent or its link expires, across restarts
// and shared by every instance on one database. The workers see it only
// through this interface (the database behind it is wired in by app/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "mail/mailer.h"

namespace quillon {

struct QueuedMail {
  int64_t id = 0;
  Mail mail;             // without attachments: the outbox keeps none
  int64_t attempts = 0;  // attempts made, this one included
  std::string lastError;
  std::string claim;  // the claim it is held under
};

class Outbox {
 public:
  virtual ~Outbox() = default;
  // Stores `mail` (its attachments are not kept), due now, to be given up
  // `lifetimeSeconds` from now. Errors: kDatabase.
  [[nodiscard]] virtual Result<Unit> add(const Mail& mail, int lifetimeSeconds) = 0;
  // Takes at most `max` due, unexpired mails that no one holds, counts an
  // attempt on each and holds them under `claim` (a text no other call uses)
  // for `leaseSeconds`; past that they are anyone's again. Two callers, in
  // one process or several, never hold one mail at once.
  [[nodiscard]] virtual Result<std::vector<QueuedMail>> claim(const std::string& claim, size_t max,
                                                              int leaseSeconds) = 0;
  // The held mail is finished with (sent, or given up): it leaves the outbox.
  [[nodiscard]] virtual Result<Unit> remove(int64_t id, const std::string& claim) = 0;
  // The held mail is let go, due again `delaySeconds` from now; `why` is kept
  // as its last error.
  [[nodiscard]] virtual Result<Unit> retryLater(int64_t id, const std::string& claim,
                                                int delaySeconds, const std::string& why) = 0;
  // Takes out at most `max` mails that no one holds and whose time is up,
  // and returns them: each is returned to one caller only.
  [[nodiscard]] virtual Result<std::vector<QueuedMail>> takeExpired(const std::string& claim,
                                                                    size_t max) = 0;
};

}  // namespace quillon
