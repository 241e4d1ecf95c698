// POCO encodes. Decoding goes through OpenSSL's block decoder after the
// URL-safe alphabet is mapped onto the standard one: POCO's stream decoder
// costs about 10 ns a character, which showed in the login check (every
// guarded request decodes a token and a cipher text). The lenient decoder
// first finds how much of the text is well formed, since neither library
// reports what it had decoded before a bad character.
#include "base/base64.h"

#include <Poco/Base64Encoder.h>
#include <openssl/evp.h>

#include <sstream>

namespace quillon {
namespace {

std::string encode(const std::string& bytes, int options) {
  std::ostringstream out;
  Poco::Base64Encoder enc(out, options);
  enc.rdbuf()->setLineLength(0);
  enc.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  enc.close();
  return out.str();
}

bool inUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Length of the longest prefix made of whole groups: "xxxx" groups, then at
// most one final "xxx=" or "xx==".
size_t wellFormedPrefix(const std::string& s) {
  size_t pos = 0;
  while (pos + 4 <= s.size()) {
    const char* g = s.data() + pos;
    bool a = inUrlAlphabet(g[0]) && inUrlAlphabet(g[1]);
    if (a && inUrlAlphabet(g[2]) && inUrlAlphabet(g[3])) {
      pos += 4;
      continue;
    }
    if (a && ((inUrlAlphabet(g[2]) && g[3] == '=') || (g[2] == '=' && g[3] == '='))) pos += 4;
    break;
  }
  return pos;
}

// Decodes whole, well-formed URL-safe groups (the caller has checked them).
std::optional<std::string> decodeGroups(std::string groups) {
  size_t pad = 0;
  while (pad < groups.size() && pad < 2 && groups[groups.size() - 1 - pad] == '=') ++pad;
  for (char& c : groups) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::string out(groups.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(groups.data()),
                          static_cast<int>(groups.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

std::string base64Std(const std::string& bytes) { return encode(bytes, 0); }

std::string base64Url(const std::string& bytes) { return encode(bytes, Poco::BASE64_URL_ENCODING); }

std::string base64UrlDecodePrefix(const std::string& text) {
  std::optional<std::string> out = decodeGroups(text.substr(0, wellFormedPrefix(text)));
  return out ? std::move(*out) : std::string();
}

std::optional<std::string> base64UrlRawDecode(const std::string& text) {
  // A length of 1 modulo 4 cannot come from any byte string.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text)
    if (!inUrlAlphabet(c)) return std::nullopt;
  std::string groups = text;
  while (groups.size() % 4) groups.push_back('=');
  return decodeGroups(std::move(groups));
}

}  // namespace quillon
