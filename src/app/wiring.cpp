// Every setting reaches the code that uses it through one of these
// functions, so a client never sees settings it has no use for.
#include "app/wiring.h"

#include "billing/billing_client.h"
#include "identity/identity_client.h"
#include "process/process.h"
#include "provisioning/provisioning.h"

namespace quillon {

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
  return {s.PortalHost,    s.KeyPairRecipient, s.KeyPairDir,        s.DNSZone,
          s.ConsoleRunner, s.OvirtURL,         cloudInitSettings(s)};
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
  return services;
}

std::shared_ptr<TaskHandlers> makeTaskHandlers(const Settings& s, const Services& services) {
  return std::make_shared<Provisioning>(ProvisioningOptions{s.OvirtURL, s.CipherKey},
                                        services.engine, services.http, services.store);
}

}  // namespace quillon
