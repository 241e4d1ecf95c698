// Settings come from a "Name = value" file and from the environment; every
// field is named after its setting so operators and code speak alike.
#include "app/settings.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

extern char** environ;

namespace quillon {
namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Field {
  const char* name;
  std::function<std::string*(Settings&)> text;  // text settings
  std::function<int*(Settings&)> number;        // numeric settings
  bool mandatory = false;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> kFields = [] {
    std::vector<Field> f;
    auto t = [&f](const char* n, std::string Settings::*m, bool mandatory = false) {
      f.push_back({n, [m](Settings& s) { return &(s.*m); }, nullptr, mandatory});
    };
    auto i = [&f](const char* n, int Settings::*m) {
      f.push_back({n, nullptr, [m](Settings& s) { return &(s.*m); }});
    };
    t("URL", &Settings::URL);
    t("OvirtURL", &Settings::OvirtURL);
    t("BillingURL", &Settings::BillingURL);
    t("MySQLUSER", &Settings::MySQLUSER);
    t("MySQLPASS", &Settings::MySQLPASS);
    t("MySQLHOST", &Settings::MySQLHOST);
    t("MySQLDB", &Settings::MySQLDB);
    i("MySQLPoolSize", &Settings::MySQLPoolSize);
    i("MySQLConnectTimeout", &Settings::MySQLConnectTimeout);
    t("JWTSecret", &Settings::JWTSecret, true);
    t("CipherKey", &Settings::CipherKey, true);
    t("IPAAdminUser", &Settings::IPAAdminUser);
    t("IPAAdminPassword", &Settings::IPAAdminPassword);
    t("OvirtAdminUser", &Settings::OvirtAdminUser);
    t("OvirtAdminPassword", &Settings::OvirtAdminPassword);
    t("MailHost", &Settings::MailHost);
    t("MailPort", &Settings::MailPort);
    t("MailUser", &Settings::MailUser);
    t("MailPassword", &Settings::MailPassword);
    t("MailDomain", &Settings::MailDomain);
    t("PortalHost", &Settings::PortalHost);
    t("KeyPairRecipient", &Settings::KeyPairRecipient);
    t("KeyPairDir", &Settings::KeyPairDir);
    t("DNSZone", &Settings::DNSZone);
    t("CloudInitHostName", &Settings::CloudInitHostName);
    t("CloudInitAddress", &Settings::CloudInitAddress);
    t("CloudInitGateway", &Settings::CloudInitGateway);
    t("CloudInitNetmask", &Settings::CloudInitNetmask);
    t("CloudInitDNS", &Settings::CloudInitDNS);
    t("ConsoleRunner", &Settings::ConsoleRunner);
    t("SyslogSockets", &Settings::SyslogSockets);
    t("TLSCAFile", &Settings::TLSCAFile);
    i("OutboundTimeout", &Settings::OutboundTimeout);
    i("HTTPThreads", &Settings::HTTPThreads);
    return f;
  }();
  return kFields;
}

std::map<std::string, std::string> parseFile(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string l = trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    out[trim(l.substr(0, eq))] = trim(l.substr(eq + 1));
  }
  return out;
}

}  // namespace

Result<Settings> loadSettingsFrom(const std::string& fileText,
                                  const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> values = parseFile(fileText);
  for (const auto& [k, v] : env) values[k] = v;

  Settings s;
  for (const Field& f : fields()) {
    auto it = values.find(f.name);
    bool present = it != values.end() && !it->second.empty();
    if (f.mandatory && !present) {
      return makeError(ErrorKind::kBadRequest, std::string("missing setting ") + f.name);
    }
    if (!present) continue;
    if (f.text) {
      *f.text(s) = it->second;
    } else {
      char* end = nullptr;
      long n = std::strtol(it->second.c_str(), &end, 10);
      if (end == it->second.c_str() || *end != '\0' || n < 0 || n > 1000000) {
        return makeError(ErrorKind::kBadRequest,
                         std::string("setting ") + f.name + " must be a whole number");
      }
      *f.number(s) = static_cast<int>(n);
    }
  }
  if (s.CipherKey.size() != 32) {
    return makeError(ErrorKind::kBadRequest, "setting CipherKey must be exactly 32 bytes");
  }
  if (s.HTTPThreads < 1) {
    return makeError(ErrorKind::kBadRequest, "setting HTTPThreads must be at least 1");
  }
  if (s.MySQLPoolSize < 1) {
    return makeError(ErrorKind::kBadRequest, "setting MySQLPoolSize must be at least 1");
  }
  if (s.MySQLConnectTimeout < 1) {
    return makeError(ErrorKind::kBadRequest, "setting MySQLConnectTimeout must be at least 1");
  }
  return s;
}

namespace {
std::string configText() {
  const char* path = std::getenv("QUILLON_CONFIG");
  std::string file = path && *path ? path : "/etc/quillon-api/quillon-api.conf";
  std::ifstream in(file);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::string rawSetting(const std::string& name, const std::string& fallback) {
  const char* env = std::getenv(name.c_str());
  if (env && *env) return env;
  auto values = parseFile(configText());
  auto it = values.find(name);
  return it != values.end() && !it->second.empty() ? it->second : fallback;
}

Result<Settings> loadSettings() {
  std::string text = configText();
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Only known names matter; the rest of the environment is ignored.
  std::map<std::string, std::string> known;
  for (const Field& f : fields()) {
    auto it = env.find(f.name);
    if (it != env.end()) known.insert(*it);
  }
  return loadSettingsFrom(text, known);
}

}  // namespace quillon
