// Every setting reaches the code that uses it through one of these
// functions, so a client never sees settings it has no use for.
#include "app/wiring.h"

#include <chrono>

#include "auth/login_throttle.h"
#include "base/metrics.h"
#include "billing/billing_client.h"
#include "identity/identity_client.h"
#include "mail/mail_workers.h"
#include "orders/provisioning.h"
#include "process/process.h"

namespace quillon {
namespace {
// Fills both aggregates by position: a Mail starts with its text, then subject, then recipient.
// The claim is not taken from the row but handed in by the caller, so that each mail carries the
// claim that remove() and retryLater() ask for.
QueuedMail queued(const OutboxRow& r, const std::string& claim) {
  return {r.id, {r.body, r.subject, r.recipient, {}}, r.attempts, r.lastError, claim};
}

// A store error passes through unchanged. No rows gives an empty list, not an error, and the
// store's row order is kept.
Result<std::vector<QueuedMail>> queued(Result<std::vector<OutboxRow>> rows,
                                       const std::string& claim) {
  if (!rows) return rows.error();
  std::vector<QueuedMail> out;
  for (const OutboxRow& r : rows.value()) out.push_back(queued(r, claim));
  return out;
}

// The mail workers' outbox is the database's mail_outbox table.
class StoreOutbox : public Outbox {
 public:
  explicit StoreOutbox(std::shared_ptr<OutboxStore> store) : store_(std::move(store)) {}

  // The store takes recipient, subject and text, the reverse of Mail's own order. Nothing else of
  // the Mail is handed over, and queued() leaves the remaining member empty when the row comes
  // back.
  Result<Unit> add(const Mail& mail, int lifetimeSeconds) override {
    return store_->queueMail(mail.recipient, mail.subject, mail.str, lifetimeSeconds);
  }
  Result<std::vector<QueuedMail>> claim(const std::string& claim, size_t max,
                                        int leaseSeconds) override {
    return queued(store_->claimMail(claim, max, leaseSeconds), claim);
  }
  Result<Unit> remove(int64_t id, const std::string& claim) override {
    return store_->deleteMail(id, claim);
  }
  Result<Unit> retryLater(int64_t id, const std::string& claim, int delaySeconds,
                          const std::string& why) override {
    return store_->rescheduleMail(id, claim, delaySeconds, why);
  }
  Result<std::vector<QueuedMail>> takeExpired(const std::string& claim, size_t max) override {
    return queued(store_->takeExpiredMail(claim, max), claim);
  }

 private:
  std::shared_ptr<OutboxStore> store_;
};

// Memory of the failed-login counters at most; an entry holds one time per
// counted failure.
constexpr size_t kLoginThrottleBytes = 16u << 20;

using Clock = std::chrono::steady_clock;

// Each peer's client gets its own measured view of the one outbound
// client, so the metrics name the peer without the clients knowing.
class MeasuredHttp : public HttpClient {
 public:
  MeasuredHttp(std::shared_ptr<HttpClient> inner, metrics::Peer peer)
      : inner_(std::move(inner)), peer_(peer) {}
  Result<HttpResponse> send(const HttpRequest& request) override {
    // The steady clock keeps a change of the system time out of the measured duration.
    auto started = Clock::now();
    Result<HttpResponse> reply = inner_->send(request);
    metrics::observePeer(peer_, outcomeOf(reply), Clock::now() - started);
    return reply;
  }
  // Requests sent together are in flight together: each is counted with
  // the time the whole batch took.
  std::vector<Result<HttpResponse>> sendAll(const std::vector<HttpRequest>& requests) override {
    auto started = Clock::now();
    std::vector<Result<HttpResponse>> replies = inner_->sendAll(requests);
    // Read once, before the loop, so every reply gets the same duration and the recording itself
    // is not timed. A batch of three that takes 200 ms gives three observations of 200 ms; an
    // empty batch gives none.
    const auto took = Clock::now() - started;
    for (const Result<HttpResponse>& reply : replies)
      metrics::observePeer(peer_, outcomeOf(reply), took);
    return replies;
  }

 private:
  static metrics::PeerOutcome outcomeOf(const Result<HttpResponse>& reply) {
    // The missing reply is tested first, since there is a status to read only when a reply came.
    // What counts is whether the peer answered: a 404 is kOk, a 503 is kServerError.
    return !reply                 ? metrics::PeerOutcome::kFailed
           : reply->status >= 500 ? metrics::PeerOutcome::kServerError
                                  : metrics::PeerOutcome::kOk;
  }

  std::shared_ptr<HttpClient> inner_;
  metrics::Peer peer_;
};

// Every mail leaves through the mailer, whether a worker or a request
// sends it.
class MeasuredMailer : public Mailer {
 public:
  explicit MeasuredMailer(std::shared_ptr<Mailer> inner) : inner_(std::move(inner)) {}
  Result<Unit> sendMail(const Mail& mail) override {
    auto started = Clock::now();
    Result<Unit> sent = inner_->sendMail(mail);
    // Success is tested first because only a failed result has an error to read. A refusal is kept
    // apart from other failures here, while countMail below counts both as kFailed.
    metrics::observePeer(metrics::Peer::kSmtp,
                         sent                                       ? metrics::PeerOutcome::kOk
                         : sent.error().kind == ErrorKind::kRefused ? metrics::PeerOutcome::kRefused
                                                                    : metrics::PeerOutcome::kFailed,
                         Clock::now() - started);
    // Counts calls, not mails: a mail sent here three times that goes through on the third adds
    // two kFailed and one kSent.
    metrics::countMail(sent ? metrics::MailOutcome::kSent : metrics::MailOutcome::kFailed);
    return sent;
  }

 private:
  std::shared_ptr<Mailer> inner_;
};

std::shared_ptr<HttpClient> measured(std::shared_ptr<HttpClient> http, metrics::Peer peer) {
  return std::make_shared<MeasuredHttp>(std::move(http), peer);
}

}  // namespace

// Only the previous keys are split at commas; the current ones are passed on whole.
SessionKeys sessionKeys(const Settings& s) {
  return {s.JWTSecret, s.CipherKey, settingList(s.JWTSecretPrevious),
          settingList(s.CipherKeyPrevious)};
}

HttpClientOptions httpClientOptions(const Settings& s) {
  HttpClientOptions o;
  o.caFile = s.TLSCAFile;
  o.timeoutSeconds = s.OutboundTimeout;
  o.peerConcurrency = s.PeerConcurrency;
  o.queueSeconds = s.PeerQueueTimeout;
  return o;
}

StoreOptions storeOptions(const Settings& s) {
  // Filled by position: four strings, then two integers. Swapping neighbours of the same type
  // would still compile, so a change must follow the member order of StoreOptions.
  return {s.MySQLHOST, s.MySQLUSER, s.MySQLPASS, s.MySQLDB, s.MySQLPoolSize, s.MySQLConnectTimeout};
}

EngineOptions engineOptions(const Settings& s) {
  return {s.OvirtURL, s.OvirtAdminUser, s.OvirtAdminPassword};
}

CloudInitSettings cloudInitSettings(const Settings& s) {
  // The netmask comes before the gateway here, the other way round than in Settings.
  return {s.CloudInitHostName, s.CloudInitAddress, s.CloudInitNetmask, s.CloudInitGateway,
          s.CloudInitDNS};
}

RouteSettings routeSettings(const Settings& s) {
  return {s.PortalHost,         s.KeyPairRecipient, s.KeyPairDir,     s.DNSZone,
          s.IPAAdminUser,       s.IPAAdminPassword, s.ConsoleRunner,  s.OvirtURL,
          cloudInitSettings(s), s.MetricsAllow,     s.RequestDeadline};
}

SmtpOptions smtpOptions(const Settings& s) {
  SmtpOptions o;
  o.host = s.MailHost;
  // atoi reports no error: "25" gives 25, and text that does not start with a number gives 0.
  o.port = std::atoi(s.MailPort.c_str());
  o.user = s.MailUser;
  o.password = s.MailPassword;
  o.domain = s.MailDomain;
  // The same CA file as for the outbound HTTP client.
  o.caFile = s.TLSCAFile;
  return o;
}

// Expects a failure limit above zero; makeServices calls it only then.
LoginThrottleOptions loginThrottleOptions(const Settings& s) {
  LoginThrottleOptions o;
  o.failureLimit = s.LoginFailureLimit;
  // An entry is reckoned at 8 bytes per counted failure plus 256 for the rest. With the default
  // limit of 10 that is 336 bytes, so 16 MiB allow 49932 entries; a higher limit leaves room for
  // fewer.
  o.maxEntries = kLoginThrottleBytes / (static_cast<size_t>(s.LoginFailureLimit) * 8 + 256);
  return o;
}

// The order matters: the engine client takes services.http, and the mail workers take the mailer
// and the store, so those must be set before.
Services makeServices(const Settings& s) {
  Services services;
  services.keys = sessionKeys(s);
  services.settings = routeSettings(s);
  // The one unmeasured client. It is handed out only inside measured(), so each exchange is
  // counted under exactly one peer.
  std::shared_ptr<HttpClient> http = makeHttpClient(httpClientOptions(s));
  // What else goes out through services.http is a stored engine request.
  services.http = measured(http, metrics::Peer::kEngine);
  services.identity = makeIdentityClient(s.URL, measured(http, metrics::Peer::kIdentity));
  services.engine = makeEngineClient(engineOptions(s), services.http);
  services.store = makeMySqlStore(storeOptions(s));
  services.billing = makeBillingClient(s.BillingURL, measured(http, metrics::Peer::kBilling));
  services.processes = makeProcessLauncher();
  services.mailer = std::make_shared<MeasuredMailer>(makeSmtpMailer(smtpOptions(s)));
  MailWorkerOptions mail;
  // A negative count would turn into a huge one in this cast, so MailWorkers must not be below
  // zero.
  mail.workers = static_cast<size_t>(s.MailWorkers);
  // The workers share the measured mailer with the requests, so mail from both ends up in the same
  // metrics.
  services.mail = std::make_shared<MailWorkers>(
      services.mailer, std::make_shared<StoreOutbox>(services.store), mail);
  // With a limit of 0 no throttle is made and services.loginThrottle stays as it was
  // default-built.
  if (s.LoginFailureLimit > 0)
    services.loginThrottle = std::make_shared<LoginThrottle>(loginThrottleOptions(s));
  return services;
}

// Expects `services` as makeServices filled it: the handlers share its engine client and its
// store, which is passed for two parameters. The cipher keys are the same current and previous
// ones that sessionKeys() hands out.
std::shared_ptr<TaskHandlers> makeTaskHandlers(const Settings& s, const Services& services) {
  return std::make_shared<Provisioning>(CipherKeys{s.CipherKey, settingList(s.CipherKeyPrevious)},
                                        services.engine, services.store, services.store);
}

}  // namespace quillon
