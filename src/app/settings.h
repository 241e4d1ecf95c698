// The deployment's settings: read once at start, constant afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/trusted_proxies.h"

namespace quillon {

struct Settings {
  // Peers.
  std::string URL;         // identity server base URL, e.g. https://ipa.example.com
  std::string OvirtURL;    // engine base URL, scheme and host only
  std::string BillingURL;  // billing service base URL (http)
  // Database.
  std::string MySQLUSER = "apigw";
  std::string MySQLPASS;
  std::string MySQLHOST = "127.0.0.1:3306";
  std::string MySQLDB = "quillon";
  int MySQLPoolSize = 32;
  int MySQLConnectTimeout = 5;  // seconds to reach the database before an operation fails
  int TaskClaimLease = 30;      // seconds a scheduler run's claim lasts unless renewed
  // Keys.
  std::string JWTSecret;
  std::string CipherKey;  // exactly 32 bytes
  // Keys of before a rotation, comma-separated, newest first: tokens,
  // links and stored tasks they signed or sealed still open.
  std::string JWTSecretPrevious;
  std::string CipherKeyPrevious;  // each exactly 32 bytes
  // Administrative accounts.
  std::string IPAAdminUser = "admin";
  std::string IPAAdminPassword;
  std::string OvirtAdminUser;
  std::string OvirtAdminPassword;
  // Mail.
  std::string MailHost;
  std::string MailPort = "25";
  std::string MailUser;
  std::string MailPassword;
  std::string MailDomain;
  int MailWorkers = 4;  // threads that send mail which outlives its request
  // Portal and provisioning values.
  std::string PortalHost;
  std::string KeyPairRecipient;
  std::string KeyPairDir = "/tmp/";
  std::string DNSZone;
  std::string CloudInitHostName;
  std::string CloudInitAddress;
  std::string CloudInitGateway;
  std::string CloudInitNetmask = "255.255.255.0";
  std::string CloudInitDNS;
  std::string ConsoleRunner = "/root/novncRunner";
  // Platform.
  std::string SyslogSockets = "/dev/log,/var/run/syslog,/var/run/log";
  std::string TLSCAFile;
  int OutboundTimeout = 30;   // seconds; 0 = no limit
  int PeerConcurrency = 128;  // exchanges in flight to one peer at most; 0 = no bound
  int PeerQueueTimeout = 5;   // seconds an exchange waits for its turn at a busy peer
  int RequestDeadline = 60;   // seconds all of one request's outside calls may take
  int HTTPThreads = 256;
  std::string AccessLog = "on";  // "on": one JSON line per request on standard output
  int RequestTimeout = 15;       // seconds for a request's head and body, from its first byte
  int FormFieldLimit = 10000;    // form fields per request; more get 413
  int BodyMemoryLimit = 512;     // MiB of request bodies held at once; past it 503
  std::string TrustedProxies;    // addresses/CIDRs whose forwarding headers count; "" = any
  quillon::TrustedProxies trustedPeers;  // TrustedProxies as the settings check read it
  int LoginFailureLimit = 10;  // failed logins per address and user in 5 min before 429; 0 = off
  // Operations.
  int ShutdownGrace = 20;      // seconds requests in flight may take after SIGTERM
  std::string Metrics = "on";  // "off": nothing recorded, /metrics is 404
  std::string MetricsAllow = kLoopbackAddresses;  // who may read GET /metrics; others get 404
  std::string LogFormat = "text";                 // standard output: "text" or "json" lines
  std::string LogLevel = "info";                  // debug, info, warn or error
};

// The generator named in the errors about a missing, short or placeholder
// key, for the setting `name` (JWTSecret or CipherKey).
std::string secretHint(const std::string& name);

// Reads the config file named by $QUILLON_CONFIG (default
// /etc/quillon-api/quillon-api.conf, which may be missing), then lets
// environment variables of the same names override it. The error names
// every problem at once (each missing mandatory setting, each malformed
// value, a QUILLON_CONFIG that names a file which cannot be read) and
// never carries a secret's value. Lines of the file that are not
// settings (unknown names, lines without "=") are not fatal: each adds a
// line to `warnings` naming the file and line.
Result<Settings> loadSettings(std::vector<std::string>* warnings = nullptr);

// Who the settings are for: the server needs its mandatory settings; a
// command that only talks to the database (migrate) does not.
enum class SettingsUse { kServer, kDatabaseOnly };
Result<Settings> loadSettings(std::vector<std::string>* warnings, SettingsUse use);

// The items of a comma-separated setting, blanks around each trimmed,
// empty items left out.
std::vector<std::string> settingList(const std::string& value);

// One setting's raw value from the same sources, or `fallback` (used before
// the settings are validated, for the wrong-usage audit line).
std::string rawSetting(const std::string& name, const std::string& fallback);

// Every problem of the settings from file and environment, one text each,
// and the warnings (the lines of the file that are not settings); the
// command "check-config" prints them. Empty problems: the server starts.
struct SettingsCheck {
  Settings settings;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};
SettingsCheck checkSettings(SettingsUse use = SettingsUse::kServer);

// The same, from explicit sources (for tests): `fileText` holds "Name =
// value" lines, `env` wins over it; warnings start with "line N: ".
Result<Settings> loadSettingsFrom(const std::string& fileText,
                                  const std::map<std::string, std::string>& env,
                                  std::vector<std::string>* warnings = nullptr,
                                  SettingsUse use = SettingsUse::kServer);

}  // namespace quillon
