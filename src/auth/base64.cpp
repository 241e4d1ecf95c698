// POCO does the coding; the lenient decoder only finds how much of the text
// is well formed, because POCO's decoder throws at the first bad character
// and leaves no reliable count of what it had produced.
#include "auth/base64.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>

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

}  // namespace

std::string base64Std(const std::string& bytes) { return encode(bytes, 0); }

std::string base64Url(const std::string& bytes) { return encode(bytes, Poco::BASE64_URL_ENCODING); }

std::string base64UrlDecodePrefix(const std::string& text) {
  size_t n = wellFormedPrefix(text);
  if (n == 0) return "";
  std::istringstream in(text.substr(0, n));
  Poco::Base64Decoder dec(in, Poco::BASE64_URL_ENCODING);
  std::string out;
  out.reserve(n / 4 * 3);
  char buf[512];
  while (dec) {
    dec.read(buf, sizeof(buf));
    out.append(buf, static_cast<size_t>(dec.gcount()));
  }
  return out;
}

std::optional<std::string> base64UrlRawDecode(const std::string& text) {
  // A length of 1 modulo 4 cannot come from any byte string.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text)
    if (!inUrlAlphabet(c)) return std::nullopt;
  try {
    std::istringstream in(text);
    Poco::Base64Decoder dec(in, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    char buf[512];
    while (dec) {
      dec.read(buf, sizeof(buf));
      out.append(buf, static_cast<size_t>(dec.gcount()));
    }
    if (dec.bad()) return std::nullopt;  // the stream keeps the decoder's exception to itself
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quillon
