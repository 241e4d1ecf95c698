// The mail sender: one interface through which every mail of the server
// leaves, the SMTP implementation over POCO, and the pieces of its decisions
// that need no network (the input guard and the choice of AUTH mechanism).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon {

struct Mail {
  std::string str;                      // the HTML body; "</br>" is added after it
  std::string subject;                  // plain text; non-ASCII goes out as RFC 2047 words
  std::string recipient;                // one plain address
  std::vector<std::string> attachment;  // file paths, attached in this order
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Composes and delivers `mail` over one SMTP connection. Errors:
  // kBadRequest for a mail that may not be sent (see checkMail) or an
  // attachment that cannot be read, kUnreachable when the server cannot be
  // reached or TLS fails, kRefused when the server refuses the login, the
  // sender, the recipient or the data. Error texts never carry the password.
  [[nodiscard]] virtual Result<Unit> sendMail(const Mail& mail) = 0;
};

// "" when `mail` may be sent; otherwise why not: a recipient or subject
// holding CR or LF, or a recipient that is not one plain address
// (local@domain, no blanks, brackets, quotes, commas or display name), so
// that no input can add a header or an SMTP command.
std::string checkMail(const Mail& mail);

enum class AuthChoice { kNone, kCramMd5, kLogin, kPlain, kRefuse };

// How to log in, given the mechanisms after "AUTH" in the EHLO reply
// (upper case; `authOffered` false when there was no AUTH line), whether
// the connection is encrypted and whether the server is this host:
// CRAM-MD5 when offered; else LOGIN when LOGIN is offered and PLAIN is
// not; else PLAIN. PLAIN and LOGIN both carry the password readably, so
// either is refused on a cleartext connection to another host; so is a
// server that offers none of the three.
AuthChoice chooseAuth(bool authOffered, const std::set<std::string>& mechanisms, bool encrypted,
                      bool localServer);

// The STARTTLS and AUTH facts of an EHLO reply as POCO returns it (its
// lines joined by "\n", each still starting with "250-" or "250 ").
struct EhloOffer {
  bool startTls = false;
  bool authOffered = false;
  std::set<std::string> mechanisms;
};
EhloOffer parseEhlo(const std::string& reply);

// The media type for a file name's extension from the system's
// /etc/mime.types; "application/octet-stream" when none is known.
std::string mediaTypeFor(const std::string& fileName);

struct SmtpOptions {
  std::string host;      // MailHost; also the name the certificate must carry
  int port = 25;         // MailPort
  std::string user;      // MailUser: the login and the From address
  std::string password;  // MailPassword
  std::string domain;    // MailDomain, for the Message-Id
  std::string caFile;    // TLSCAFile, trusted besides the system store
  int connectTimeoutSeconds = 10;
  int replyTimeoutSeconds = 30;
  int totalTimeoutSeconds = 10;  // the whole exchange, connecting included
};

// The SMTP sender: a fresh connection per mail, STARTTLS whenever the
// server offers it (certificate checked for `host`), AUTH by chooseAuth().
// A mail whose exchange has not ended `totalTimeoutSeconds` after it began
// fails with kUnreachable.
std::shared_ptr<Mailer> makeSmtpMailer(SmtpOptions options);

}  // namespace quillon
