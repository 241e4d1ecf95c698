// The mail sender's decisions that need no network: what may be sent, how
// to log in, and which media type an attachment gets.
#include "mail/mailer.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace quillon {
namespace {

// Decides what may be mailed, how to log in and which media type an attachment has, without
// opening a connection. parseEhlo turns the server's reply into an offer that supplies
// chooseAuth's first two arguments; it puts mechanisms in upper case, so chooseAuth can compare
// them exactly. The media type table is the one shared state, filled on first use and only read
// afterwards.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// One addr-spec without quoting or comments: what RCPT TO and the To header
// can carry as they are.
bool plainAddress(const std::string& a) {
  size_t at = a.find('@');
  // Both sides of the "@" must hold something: "@b" and "a@" fail.
  if (at == std::string::npos || at == 0 || at + 1 == a.size()) return false;
  if (a.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : a) {
    // Refuses blanks, control bytes and the bytes of any non-ASCII letter.
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

// An empty text means the mail may be sent. A line break in a header value would start a new
// header line.
std::string checkMail(const Mail& mail) {
  if (hasLineBreak(mail.recipient)) return "the recipient holds a line break";
  if (hasLineBreak(mail.subject)) return "the subject holds a line break";
  if (!plainAddress(mail.recipient)) return "the recipient is not one plain address";
  return "";
}

AuthChoice chooseAuth(bool authOffered, const std::set<std::string>& mechanisms, bool encrypted,
                      bool localServer) {
  if (!authOffered) return AuthChoice::kNone;
  // LOGIN and PLAIN send the password merely base64-coded, so they need encryption or a local
  // server; CRAM-MD5 sends a digest and is chosen without either.
  const bool readableOk = encrypted || localServer;
  if (mechanisms.count("CRAM-MD5")) return AuthChoice::kCramMd5;
  if (mechanisms.count("LOGIN") && !mechanisms.count("PLAIN"))
    return readableOk ? AuthChoice::kLogin : AuthChoice::kRefuse;
  if (mechanisms.count("PLAIN")) return readableOk ? AuthChoice::kPlain : AuthChoice::kRefuse;
  return AuthChoice::kRefuse;
}

EhloOffer parseEhlo(const std::string& reply) {
  EhloOffer offer;
  std::istringstream in(reply);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line greets with the server's name; keywords follow.
    const bool greeting = first;
    first = false;
    if (greeting || line.size() < 4) continue;
    // Skips the code and its separator: "250-AUTH PLAIN" becomes "AUTH PLAIN".
    std::string text = upper(line.substr(4));
    std::istringstream words(text);
    std::string keyword;
    words >> keyword;
    if (keyword == "STARTTLS") {
      offer.startTls = true;
    } else if (keyword == "AUTH" || keyword.rfind("AUTH=", 0) == 0) {
      // In the "AUTH=LOGIN" form the keyword carries the first mechanism itself.
      if (keyword.size() > 5) offer.mechanisms.insert(keyword.substr(5));
      std::string m;
      while (words >> m) offer.mechanisms.insert(m);
      // AUTH without any mechanism does not count as an offer.
      offer.authOffered = offer.authOffered || !offer.mechanisms.empty();
    }
  }
  return offer;
}

std::string mediaTypeFor(const std::string& fileName) {
  static std::once_flag once;
  static std::map<std::string, std::string> types;
  // Threads arriving together wait until the table is full. emplace keeps the first type listed
  // for an extension, and without the file the table stays empty.
  std::call_once(once, [] {
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) types.emplace(lower(ext), type);
    }
  });
  size_t slash = fileName.find_last_of('/');
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // Searched after the directory is cut off, so "a.d/readme" has no extension; "x.tar.gz" looks up
  // "gz".
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot + 1 == base.size()) return "application/octet-stream";
  auto it = types.find(lower(base.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace quillon
