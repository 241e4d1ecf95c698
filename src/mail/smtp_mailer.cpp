// The SMTP sender over POCO: MailMessage composes, SecureSMTPClientSession
// speaks. POCO's own STARTTLS checks the certificate against the address it
// connected to, and its host-name constructor connects without a time
// limit; so the socket is connected here (10 s) and the switch to TLS names
// MailHost itself. POCO's timeouts hold per read, so a server that answers
// slowly could hold a mail for many of them: a watchdog ends the whole
// exchange at its deadline.
#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StringPartSource.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/random.h"
#include "mail/mailer.h"
#include "transport/tls.h"

namespace quillon {
namespace {

using Poco::Net::MailMessage;

bool plainAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string headerText(const std::string& s) {
  return plainAscii(s) ? s : MailMessage::encodeWord(s, "UTF-8");
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> messageId(const std::string& domain) {
  Result<std::string> bytes = randomBytes(8);
  if (!bytes) return bytes.error();
  return "<" + base64Std(bytes.value()) + "@" + domain + ">";
}

// Local time with a numeric zone ("Sun, 20 Dec 2026 13:05:09 +0100"); POCO's
// own Date header names the zone "GMT".
std::string rfc5322Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char zone[8], clock[16];
  std::strftime(zone, sizeof(zone), "%z", &tm);
  std::strftime(clock, sizeof(clock), "%H:%M:%S", &tm);
  return std::string(kDays[tm.tm_wday]) + ", " + std::to_string(tm.tm_mday) + " " +
         kMonths[tm.tm_mon] + " " + std::to_string(tm.tm_year + 1900) + " " + clock + " " + zone;
}

// The session with the steps POCO keeps protected: the EHLO reply itself
// (to see what is offered), STARTTLS for a named host, each AUTH mechanism.
class Session : public Poco::Net::SecureSMTPClientSession {
 public:
  using SecureSMTPClientSession::SecureSMTPClientSession;

  std::string ehlo() {
    std::string response;
    login(Poco::Environment::nodeName(), response);
    return response;
  }

  void startTls(Poco::Net::Context::Ptr context, const std::string& host) {
    std::string response;
    int status = sendCommand("STARTTLS", response);
    if (!isPositiveCompletion(status))
      throw Poco::Net::SMTPException("STARTTLS refused", response, status);
    Poco::Net::SecureStreamSocket tls =
        Poco::Net::SecureStreamSocket::attach(socket(), host, context);
    socket() = tls;
  }

  void auth(AuthChoice choice, const std::string& user, const std::string& password) {
    switch (choice) {
      case AuthChoice::kCramMd5:
        loginUsingCRAMMD5(user, password);
        break;
      case AuthChoice::kLogin:
        loginUsingLogin(user, password);
        break;
      case AuthChoice::kPlain:
        loginUsingPlain(user, password);
        break;
      default:
        break;
    }
  }
};

// Shuts the socket down at `deadline` unless destroyed first: any read or
// write waiting on it then fails, and POCO throws.
class Watchdog {
 public:
  Watchdog(int fd, std::chrono::steady_clock::time_point deadline)
      : thread_([this, fd, deadline] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          fired_ = true;
          ::shutdown(fd, SHUT_RDWR);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it uses the members above
};

bool sameHost(const Poco::Net::StreamSocket& s) {
  Poco::Net::IPAddress peer = s.peerAddress().host();
  return peer.isLoopback() || peer == s.address().host();
}

class SmtpMailer : public Mailer {
 public:
  // The name is checked in the handshake, as for HTTPS peers: POCO's own
  // check would let any certificate pass for a local MailHost.
  explicit SmtpMailer(SmtpOptions o) : o_(std::move(o)) {
    context_ = o_.host.empty() ? clientContext(o_.caFile) : hostContext(o_.caFile, o_.host);
  }

  Result<Unit> sendMail(const Mail& mail) override {
    if (o_.host.empty()) return makeError(ErrorKind::kBadRequest, "MailHost is not set");
    std::string refused = checkMail(mail);
    if (!refused.empty()) return makeError(ErrorKind::kBadRequest, refused);
    try {
      MailMessage message;
      Result<Unit> composed = compose(mail, message);
      if (!composed) return composed;
      return deliver(message);
    } catch (const Poco::FileException& e) {
      return makeError(ErrorKind::kBadRequest, "attachment: " + e.displayText());
    } catch (const Poco::Net::SMTPException& e) {
      return makeError(ErrorKind::kRefused, "smtp: " + e.displayText());
    } catch (const Poco::Exception& e) {
      return makeError(ErrorKind::kUnreachable, "smtp: " + e.displayText());
    } catch (const std::exception& e) {
      return makeError(ErrorKind::kInternal, std::string("smtp: ") + e.what());
    }
  }

 private:
  Result<Unit> compose(const Mail& mail, MailMessage& message) {
    Result<std::string> id = messageId(o_.domain);
    if (!id) return id.error();
    message.setSender(o_.user);
    message.addRecipient(
        Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT, mail.recipient));
    message.setSubject(headerText(mail.subject));
    message.set("Message-Id", id.value());
    message.set("Date", rfc5322Now());
    message.set(MailMessage::HEADER_MIME_VERSION, "1.0");
    const std::string html = mail.str + "</br>";
    const std::string htmlType = "text/html; charset=UTF-8";
    if (mail.attachment.empty()) {
      message.setContentType(htmlType);
      message.setContent(html, MailMessage::ENCODING_QUOTED_PRINTABLE);
      return Unit{};
    }
    message.addContent(new Poco::Net::StringPartSource(html, htmlType),
                       MailMessage::ENCODING_QUOTED_PRINTABLE);
    for (const std::string& path : mail.attachment) {
      const std::string name = baseName(path);
      message.addAttachment(headerText(name),
                            new Poco::Net::FilePartSource(path, name, mediaTypeFor(name)),
                            MailMessage::ENCODING_BASE64);
    }
    return Unit{};
  }

  Result<Unit> deliver(const MailMessage& message) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(o_.totalTimeoutSeconds);
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress(o_.host, static_cast<Poco::UInt16>(o_.port)),
                   Poco::Timespan(std::min(o_.connectTimeoutSeconds, o_.totalTimeoutSeconds), 0));
    Watchdog watchdog(socket.impl()->sockfd(), deadline);
    try {
      return converse(socket, message);
    } catch (const Poco::Exception&) {
      if (!watchdog.fired()) throw;
      return makeError(ErrorKind::kUnreachable, "smtp: the exchange took longer than " +
                                                    std::to_string(o_.totalTimeoutSeconds) + " s");
    }
  }

  Result<Unit> converse(Poco::Net::StreamSocket& socket, const MailMessage& message) {
    const bool local = sameHost(socket);
    Session session(socket);
    session.setTimeout(Poco::Timespan(o_.replyTimeoutSeconds, 0));
    EhloOffer offer = parseEhlo(session.ehlo());
    bool encrypted = false;
    if (offer.startTls) {
      session.startTls(context_, o_.host);
      encrypted = true;
      offer = parseEhlo(session.ehlo());
    }
    AuthChoice choice = chooseAuth(offer.authOffered, offer.mechanisms, encrypted, local);
    if (choice == AuthChoice::kRefuse) {
      session.close();
      return makeError(ErrorKind::kRefused,
                       "smtp: no AUTH mechanism this sender may use on this connection");
    }
    session.auth(choice, o_.user, o_.password);
    session.sendMessage(message);
    session.close();
    return Unit{};
  }

  SmtpOptions o_;
  Poco::Net::Context::Ptr context_;
};

}  // namespace

std::shared_ptr<Mailer> makeSmtpMailer(SmtpOptions options) {
  return std::make_shared<SmtpMailer>(std::move(options));
}

}  // namespace quillon
