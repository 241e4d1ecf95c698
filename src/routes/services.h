// What the handlers are given: the keys and settings they read and one
// client per outside party. Built once by the composition root (src/app/);
// shared read-only by all request threads.
#pragma once

#include <memory>
#include <string>

#include "auth/keys.h"
#include "orders/documents.h"
#include "transport/outbound.h"

namespace quillon {

class BillingClient;
class EngineClient;
class IdentityClient;
class LoginThrottle;
class Mailer;
class MailWorkers;
class ProcessLauncher;
class Store;

// The settings that handlers read themselves, each named after its setting.
// Clients take their own options when they are made.
struct RouteSettings {
  std::string PortalHost;        // host of the customer portal (reset and console links)
  std::string KeyPairRecipient;  // mailbox that receives generated key pairs
  std::string KeyPairDir;        // directory of generated key pair files
  std::string DNSZone;           // zone of customer DNS records
  std::string IPAAdminUser;      // the identity server's administrative account
  std::string IPAAdminPassword;  // and its password
  std::string ConsoleRunner;     // console relay runner program
  std::string OvirtURL;          // engine base URL, written into stored requests
  CloudInitSettings cloudInit;   // network values of new machines
  std::string MetricsAllow;      // who may read GET /metrics ("" = loopback)
  int RequestDeadline = 60;      // seconds all of one request's outside calls may take
};

struct Services {
  SessionKeys keys;
  RouteSettings settings;
  std::shared_ptr<HttpClient> http;          // outbound HTTP(S) for every peer
  std::shared_ptr<IdentityClient> identity;  // the identity server (src/identity/)
  std::shared_ptr<EngineClient> engine;      // the virtualization engine (src/engine/)
  std::shared_ptr<Store> store;              // the database (src/store/)
  std::shared_ptr<BillingClient> billing;    // the billing service (src/billing/)
  // Outside programs started without a shell (src/process/).
  std::shared_ptr<ProcessLauncher> processes;
  std::shared_ptr<Mailer> mailer;     // the mail sender (src/mail/)
  std::shared_ptr<MailWorkers> mail;  // mail that outlives its request
  // Failed logins per (client address, user name); null = no throttling.
  std::shared_ptr<LoginThrottle> loginThrottle;
};

}  // namespace quillon
