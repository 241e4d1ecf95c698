// Settings come from a "Name = value" file and from the environment; every
// field is named after its setting so operators and code speak alike.
#include "app/settings.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/trusted_proxies.h"

// Turns the configuration file and the process environment into one checked Settings value. The
// table in fields() drives the work: it decides which names are known, and readSettings walks it
// to convert and store each value. checkSettings reads the file, overlays the environment and
// collects warnings and problems; loadSettings makes an error of the problems, if there are any.
// loadSettingsFrom does the same checks on text and variables handed to it, and rawSetting fetches
// one value without checking it.
extern char** environ;

namespace quillon {
namespace {

// Strips "\r" too, so files with CRLF line ends read the same. Inner blanks stay: "  a b \r" has b
// = 2 and e = 4, which gives the three characters "a b".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// One row of the settings table. Exactly one of text and number is set, and readSettings tests
// text to choose between storing and converting. Both take the Settings to work on and return a
// pointer into it, so the table is tied to no particular object.
struct Field {
  const char* name;
  std::function<std::string*(Settings&)> text;  // text settings
  std::function<int*(Settings&)> number;        // numeric settings
  bool mandatory = false;
};

// Built on the first call and kept until the process ends, so the pointers findField returns stay
// valid. A setting missing from this table is treated as unknown in the file and skipped in the
// environment.
const std::vector<Field>& fields() {
  static const std::vector<Field> kFields = [] {
    std::vector<Field> f;
    // The member pointer is captured by value, because the stored function outlives this helper.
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
    i("TaskClaimLease", &Settings::TaskClaimLease);
    t("JWTSecret", &Settings::JWTSecret, true);
    t("CipherKey", &Settings::CipherKey, true);
    t("JWTSecretPrevious", &Settings::JWTSecretPrevious);
    t("CipherKeyPrevious", &Settings::CipherKeyPrevious);
    t("IPAAdminUser", &Settings::IPAAdminUser);
    t("IPAAdminPassword", &Settings::IPAAdminPassword);
    t("OvirtAdminUser", &Settings::OvirtAdminUser);
    t("OvirtAdminPassword", &Settings::OvirtAdminPassword);
    t("MailHost", &Settings::MailHost);
    t("MailPort", &Settings::MailPort);
    t("MailUser", &Settings::MailUser);
    t("MailPassword", &Settings::MailPassword);
    t("MailDomain", &Settings::MailDomain);
    i("MailWorkers", &Settings::MailWorkers);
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
    i("PeerConcurrency", &Settings::PeerConcurrency);
    i("PeerQueueTimeout", &Settings::PeerQueueTimeout);
    i("RequestDeadline", &Settings::RequestDeadline);
    i("HTTPThreads", &Settings::HTTPThreads);
    t("AccessLog", &Settings::AccessLog);
    i("RequestTimeout", &Settings::RequestTimeout);
    i("FormFieldLimit", &Settings::FormFieldLimit);
    i("BodyMemoryLimit", &Settings::BodyMemoryLimit);
    t("TrustedProxies", &Settings::TrustedProxies);
    i("LoginFailureLimit", &Settings::LoginFailureLimit);
    i("ShutdownGrace", &Settings::ShutdownGrace);
    t("Metrics", &Settings::Metrics);
    t("MetricsAllow", &Settings::MetricsAllow);
    t("LogFormat", &Settings::LogFormat);
    t("LogLevel", &Settings::LogLevel);
    return f;
  }();
  return kFields;
}

// Exact, case-sensitive match; nullptr means the name is unknown.
const Field* findField(const std::string& name) {
  for (const Field& f : fields())
    if (name == f.name) return &f;
  return nullptr;
}

// Names are case-sensitive; a near miss gets the right spelling suggested.
std::string unknownName(const std::string& name) {
  // A near miss differs in letter case alone: "httpthreads" is answered with HTTPThreads, while
  // "HTTPThread" gets no suggestion.
  std::string out = "unknown setting \"" + name + "\", ignored";
  for (const Field& f : fields())
    if (strcasecmp(name.c_str(), f.name) == 0) return out + " (did you mean " + f.name + "?)";
  return out;
}

// Reads the file's text into name and value pairs. Bad lines and unknown names are skipped with a
// warning, if the caller wants warnings, and never make the parse fail. Values are taken literally
// apart from the trimming: quotes stay, and a "#" after the value is part of it.
std::map<std::string, std::string> parseFile(const std::string& text,
                                             std::vector<std::string>* warnings) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  // The counter advances on skipped lines too, so a warning gives the line number an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    std::string l = trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    size_t eq = l.find('=');
    // A line without "=" and a line that starts with "=" both end up with an empty name and are
    // rejected below.
    std::string name = eq == std::string::npos ? "" : trim(l.substr(0, eq));
    std::string problem;
    if (name.empty())
      problem = "not a \"Name = value\" line, ignored";
    else if (!findField(name))
      problem = unknownName(name);
    if (!problem.empty()) {
      if (warnings) warnings->push_back("line " + std::to_string(number) + ": " + problem);
      continue;
    }
    // Reached only when "=" was found. The split is at the first one, so "URL = a=b" keeps "a=b";
    // a repeated name takes its last value.
    out[name] = trim(l.substr(eq + 1));
  }
  return out;
}

// The secrets of the settings, and the values the shipped examples once
// carried in their place: a server started with one of them would take
// tokens signed by anyone who has read the example.
constexpr const char* kSecretSettings[] = {"JWTSecret",          "CipherKey",
                                           "MySQLPASS",          "IPAAdminPassword",
                                           "OvirtAdminPassword", "MailPassword"};

// Finds the marker anywhere in the value and in any letter case, so "Please-CHANGE-ME-now" counts
// as well.
bool placeholder(const std::string& value) {
  std::string lower;
  for (char c : value) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("change-me") != std::string::npos ||
         lower.find("changeme") != std::string::npos;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace

// Splits at commas, trims the items and drops empty ones: "a, ,b" gives "a" and "b". The last item
// has no comma, so the end of the text stands in for it; start then becomes size + 1 and ends the
// loop.
std::vector<std::string> settingList(const std::string& value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string item = trim(value.substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Base64 makes 4 characters of 3 bytes: 24 bytes give exactly the 32 that CipherKey must have, and
// 48 give 64, above the minimum of 32 for JWTSecret.
std::string secretHint(const std::string& name) {
  return name == "CipherKey" ? "generate one with: openssl rand -base64 24 (32 characters)"
                             : "generate one with: openssl rand -base64 48";
}

namespace {

// Collects every problem it finds instead of stopping at the first, so an operator can correct
// them in one go. The Settings come back even when there are problems, with defaults where a value
// was absent or not a number; callers must look at problems before using them.
Settings readSettings(const std::string& fileText, const std::map<std::string, std::string>& env,
                      std::vector<std::string>* warnings, std::vector<std::string>& problems,
                      SettingsUse use) {
  std::map<std::string, std::string> values = parseFile(fileText, warnings);
  // The environment replaces the file's entry even with an empty value, which then counts as
  // absent below, so the default stays.
  for (const auto& [k, v] : env) values[k] = v;

  Settings s;
  std::vector<std::string> missing;
  for (const Field& f : fields()) {
    auto it = values.find(f.name);
    bool present = it != values.end() && !it->second.empty();
    // Database-only use, as by the migrate command, does without the mandatory secrets.
    if (f.mandatory && use == SettingsUse::kServer && !present) missing.push_back(f.name);
    if (!present) continue;
    if (f.text) {
      *f.text(s) = it->second;
    } else {
      char* end = nullptr;
      long n = std::strtol(it->second.c_str(), &end, 10);
      // Refuses text without digits, trailing characters as in "10s", negative numbers and
      // anything above 1000000. An overflowing value comes back from strtol as the largest or
      // smallest long and fails the same range test, so the cast to int below cannot lose
      // anything.
      if (end == it->second.c_str() || *end != '\0' || n < 0 || n > 1000000) {
        problems.push_back(std::string("setting ") + f.name + " must be a whole number");
        continue;
      }
      *f.number(s) = static_cast<int>(n);
    }
  }
  if (!missing.empty()) {
    std::string text = std::string("missing mandatory setting") +
                       (missing.size() > 1 ? "s " : " ") + joined(missing, ", ");
    for (const auto& m : missing) text += " (" + m + ": " + secretHint(m) + ")";
    // Put in front, so that missing settings are named before any other problem.
    problems.insert(problems.begin(), text);
  }
  // Looks at the merged values, so a placeholder from the environment is caught as well, and in
  // database-only use too.
  for (const char* name : kSecretSettings) {
    auto it = values.find(name);
    if (it != values.end() && placeholder(it->second))
      problems.push_back(std::string("setting ") + name +
                         " still holds the example's placeholder; set the real one" +
                         (std::string(name) == "JWTSecret" || std::string(name) == "CipherKey"
                              ? " (" + secretHint(name) + ")"
                              : std::string()));
  }
  // An empty secret is passed over here: for the server it has already been reported as missing,
  // and for database-only use it is allowed.
  if (!s.JWTSecret.empty() && s.JWTSecret.size() < 32)
    problems.push_back("setting JWTSecret must be at least 32 bytes (" + secretHint("JWTSecret") +
                       ")");
  if (!s.CipherKey.empty() && s.CipherKey.size() != 32)
    problems.push_back("setting CipherKey must be exactly 32 bytes (" + secretHint("CipherKey") +
                       ")");
  // Adds one problem for each key of the wrong length, without printing the key.
  for (const std::string& key : settingList(s.CipherKeyPrevious))
    if (key.size() != 32)
      problems.push_back("setting CipherKeyPrevious: each key must be exactly 32 bytes");
  // The range checks also run on defaults. Numbers that were read are already between 0 and
  // 1000000, so a setting that allows 0 needs only its upper limit tested, as LoginFailureLimit
  // does.
  if (s.HTTPThreads < 1) problems.push_back("setting HTTPThreads must be at least 1");
  {
    // MailPort is kept as text, so the table's number check does not cover it; "25x" and "65536"
    // are refused here.
    char* end = nullptr;
    long port = std::strtol(s.MailPort.c_str(), &end, 10);
    if (end == s.MailPort.c_str() || *end != '\0' || port < 1 || port > 65535)
      problems.push_back("setting MailPort must be a number from 1 to 65535");
  }
  if (s.MailWorkers < 1 || s.MailWorkers > 256)
    problems.push_back("setting MailWorkers must be between 1 and 256");
  if (s.RequestTimeout < 1) problems.push_back("setting RequestTimeout must be at least 1");
  if (s.PeerConcurrency < 0) problems.push_back("setting PeerConcurrency must be at least 0");
  if (s.PeerQueueTimeout < 1) problems.push_back("setting PeerQueueTimeout must be at least 1");
  if (s.RequestDeadline < 1) problems.push_back("setting RequestDeadline must be at least 1");
  if (s.BodyMemoryLimit < 1) problems.push_back("setting BodyMemoryLimit must be at least 1");
  if (s.MySQLPoolSize < 1) problems.push_back("setting MySQLPoolSize must be at least 1");
  if (s.MySQLConnectTimeout < 1)
    problems.push_back("setting MySQLConnectTimeout must be at least 1");
  if (s.LoginFailureLimit > 1000)
    problems.push_back("setting LoginFailureLimit must be between 0 and 1000");
  if (s.TaskClaimLease < 3) problems.push_back("setting TaskClaimLease must be at least 3");
  if (s.AccessLog != "on" && s.AccessLog != "off")
    problems.push_back("setting AccessLog must be on or off");
  if (s.Metrics != "on" && s.Metrics != "off")
    problems.push_back("setting Metrics must be on or off");
  if (s.LogFormat != "text" && s.LogFormat != "json")
    problems.push_back("setting LogFormat must be text or json");
  if (s.LogLevel != "debug" && s.LogLevel != "info" && s.LogLevel != "warn" &&
      s.LogLevel != "error")
    problems.push_back("setting LogLevel must be debug, info, warn or error");
  if (s.ShutdownGrace > 3600) problems.push_back("setting ShutdownGrace must be at most 3600");
  // The parsed list is kept in trustedPeers, so later users need not parse the text again.
  Result<TrustedProxies> trusted = TrustedProxies::parse(s.TrustedProxies, "TrustedProxies");
  if (trusted)
    s.trustedPeers = trusted.value();
  else
    problems.push_back(trusted.error().text);
  // Parsed only to report a mistake at start; the setting itself stays as text.
  Result<TrustedProxies> readers = TrustedProxies::parse(s.MetricsAllow, "MetricsAllow");
  if (!readers) problems.push_back(readers.error().text);
  return s;
}

}  // namespace

// Touches neither the disk nor the process environment. Unknown names in env have no effect, since
// values are looked up by the table's names. The problems are joined with "; " into a single
// error.
Result<Settings> loadSettingsFrom(const std::string& fileText,
                                  const std::map<std::string, std::string>& env,
                                  std::vector<std::string>* warnings, SettingsUse use) {
  std::vector<std::string> problems;
  Settings s = readSettings(fileText, env, warnings, problems, use);
  if (!problems.empty()) return makeError(ErrorKind::kBadRequest, joined(problems, "; "));
  return s;
}

namespace {

constexpr const char* kDefaultConfig = "/etc/quillon-api/quillon-api.conf";

// An empty text also stands for a default file that does not exist; path is kept for the messages.
struct ConfigFile {
  std::string path;
  std::string text;
};

// The file QUILLON_CONFIG names must be there; the default one may be
// missing (settings from the environment alone).
Result<ConfigFile> configFile() {
  const char* named = std::getenv("QUILLON_CONFIG");
  // An empty QUILLON_CONFIG counts as not set.
  const bool chosen = named && *named;
  ConfigFile file{chosen ? named : kDefaultConfig, ""};
  auto unreadable = [&](const std::string& why) {
    return makeError(ErrorKind::kBadRequest,
                     std::string(chosen ? "QUILLON_CONFIG names " : "config file ") + file.path +
                         ", which cannot be read (" + why + ")");
  };
  struct stat st {};
  if (::stat(file.path.c_str(), &st) != 0) {
    // Only absence of the default file is excused. Other failures, such as a directory that may
    // not be searched, are reported for it as well.
    if (!chosen && errno == ENOENT) return file;
    return unreadable(std::strerror(errno));
  }
  // On Linux a directory can be opened for reading and fails only at the read, so it is caught
  // before the stream is opened.
  if (S_ISDIR(st.st_mode)) return unreadable("it is a directory");
  std::ifstream in(file.path);
  if (!in) return unreadable(std::strerror(errno));
  std::ostringstream ss;
  // An empty file sets the fail state of ss, not of in, and is accepted as a file without
  // settings.
  ss << in.rdbuf();
  if (in.bad())
    return makeError(ErrorKind::kBadRequest, "config file " + file.path + " cannot be read");
  file.text = ss.str();
  return file;
}

}  // namespace

// Serves callers that need a value before the settings are loaded, such as the wrong-usage path of
// runServer. It takes the variable, then the file, then the fallback; an empty value or an
// unreadable file moves on to the next source, and nothing is reported.
std::string rawSetting(const std::string& name, const std::string& fallback) {
  const char* env = std::getenv(name.c_str());
  if (env && *env) return env;
  Result<ConfigFile> file = configFile();
  if (!file) return fallback;
  auto values = parseFile(file->text, nullptr);
  auto it = values.find(name);
  return it != values.end() && !it->second.empty() ? it->second : fallback;
}

namespace {

// Filtering by the table keeps unrelated variables from causing warnings, which unknown names in
// the file do get. The split is at the first "=", so a value may contain more of them.
std::map<std::string, std::string> knownEnvironment() {
  std::map<std::string, std::string> known;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Only known names matter; the rest of the environment is ignored.
    std::string name = kv.substr(0, eq);
    if (findField(name)) known[name] = kv.substr(eq + 1);
  }
  return known;
}

}  // namespace

// An unreadable file does not end the check: the environment is still judged, against an empty
// text. The settings are filled in either way and are fit for use only when problems is empty.
SettingsCheck checkSettings(SettingsUse use) {
  SettingsCheck check;
  Result<ConfigFile> file = configFile();
  std::vector<std::string> fileWarnings, problems;
  check.settings =
      readSettings(file ? file->text : "", knownEnvironment(), &fileWarnings, problems, use);
  if (file)
    for (const auto& w : fileWarnings) check.warnings.push_back(file->path + " " + w);
  struct stat st {};
  // The text is empty when the default file is absent, and then there is nothing to warn about.
  // Loose permissions are a warning and do not stop the server.
  if (file && !file->text.empty() && ::stat(file->path.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
    check.warnings.push_back("config file " + file->path +
                             " is readable by every user, and it holds secrets "
                             "(chown root:quillon; chmod 0640)");
  // Say both: the file, and what else is wrong without it.
  if (!file) check.problems.push_back(file.error().text);
  for (auto& p : problems) check.problems.push_back(std::move(p));
  return check;
}

// The server's form, which insists on the mandatory secrets.
Result<Settings> loadSettings(std::vector<std::string>* warnings) {
  return loadSettings(warnings, SettingsUse::kServer);
}

Result<Settings> loadSettings(std::vector<std::string>* warnings, SettingsUse use) {
  SettingsCheck check = checkSettings(use);
  // Handed over before the problems are looked at, so the caller gets the warnings even when
  // loading fails. They are appended to what the list already holds.
  if (warnings)
    for (auto& w : check.warnings) warnings->push_back(std::move(w));
  if (!check.problems.empty())
    return makeError(ErrorKind::kBadRequest, joined(check.problems, "; "));
  return check.settings;
}

}  // namespace quillon
