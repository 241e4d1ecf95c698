// Every setting reaches the code that uses it through one of these
// functions, so a client never sees settings it has no use for.
#include "app/wiring.h"

#include "auth/login_throttle.h"
#include "billing/billing_client.h"
#include "identity/identity_client.h"
#include "mail/mail_workers.h"
#include "process/process.h"
#include "provisioning/provisioning.h"

namespace quillon {
namespace {
// Mail waiting for a worker; past it a mail is dropped with a console line.
constexpr size_t kMailQueueLimit = 10000;
// Memory of the failed-login counters at most; an entry holds one time per
// counted failure.
constexpr size_t kLoginThrottleBytes = 16u << 20;
}  // namespace

SessionKeys sessionKeys(const Settings& s) { return {s.JWTSecret, s.CipherKey}; }

HttpClientOptions httpClientOptions(const Settings& s) {
  return {s.TLSCAFile, s.OutboundTimeout, true};
}

StoreOptions storeOptions(const Settings& s) {
  return {s.MySQLHOST, s.MySQLUSER, s.MySQLPASS, s.MySQLDB, s.MySQLPoolSize, s.MySQLConnectTimeout};
}

EngineOptions engineOptions(const Settings& s) {
  return {s.OvirtURL, s.OvirtAdminUser, s.OvirtAdminPassword};
}

CloudInitSettings cloudInitSettings(const Settings& s) {
  return {s.CloudInitHostName, s.CloudInitAddress, s.CloudInitNetmask, s.CloudInitGateway,
          s.CloudInitDNS};
}

RouteSettings routeSettings(const Settings& s) {
  return {s.PortalHost,       s.KeyPairRecipient, s.KeyPairDir, s.DNSZone,           s.IPAAdminUser,
          s.IPAAdminPassword, s.ConsoleRunner,    s.OvirtURL,   cloudInitSettings(s)};
}

SmtpOptions smtpOptions(const Settings& s) {
  SmtpOptions o;
  o.host = s.MailHost;
  o.port = std::atoi(s.MailPort.c_str());
  o.user = s.MailUser;
  o.password = s.MailPassword;
  o.domain = s.MailDomain;
  o.caFile = s.TLSCAFile;
  return o;
}

LoginThrottleOptions loginThrottleOptions(const Settings& s) {
  LoginThrottleOptions o;
  o.failureLimit = s.LoginFailureLimit;
  o.maxEntries = kLoginThrottleBytes / (static_cast<size_t>(s.LoginFailureLimit) * 8 + 256);
  return o;
}

Services makeServices(const Settings& s) {
  Services services;
  services.keys = sessionKeys(s);
  services.settings = routeSettings(s);
  services.http = makeHttpClient(httpClientOptions(s));
  services.identity = makeIdentityClient(s.URL, services.http);
  services.engine = makeEngineClient(engineOptions(s), services.http);
  services.store = makeMySqlStore(storeOptions(s));
  services.billing = makeBillingClient(s.BillingURL, services.http);
  services.processes = makeProcessLauncher();
  services.mailer = makeSmtpMailer(smtpOptions(s));
  services.mail = std::make_shared<MailWorkers>(services.mailer, s.MailWorkers, kMailQueueLimit);
  if (s.LoginFailureLimit > 0)
    services.loginThrottle = std::make_shared<LoginThrottle>(loginThrottleOptions(s));
  return services;
}

std::shared_ptr<TaskHandlers> makeTaskHandlers(const Settings& s, const Services& services) {
  return std::make_shared<Provisioning>(ProvisioningOptions{s.OvirtURL, s.CipherKey},
                                        services.engine, services.http, services.store);
}

}  // namespace quillon
