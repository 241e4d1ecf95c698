// POCO encodes. Decoding is done here, by table: POCO's stream decoder
// costs about 10 ns a character and OpenSSL's block decoder (which also
// wants the standard alphabet) about 25 instructions a character, and
// every guarded request decodes a token and a cipher text. The lenient
// decoder first finds how much of the text is well formed, since neither
// library reports what it had decoded before a bad character.
#include "base/base64.h"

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

// Value of each URL-safe character, kInvalid for every other byte.
constexpr unsigned char kInvalid = 0xFF;
struct UrlAlphabet {
  unsigned char value[256];
  constexpr UrlAlphabet() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kInvalid;
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(digits[i])] = i;
  }
};
constexpr UrlAlphabet kUrl;

bool inUrlAlphabet(char c) { return kUrl.value[static_cast<unsigned char>(c)] != kInvalid; }

// Length of the longest prefix made of whole groups: "xxxx" groups, then at
// most one final "xxx=" or "xx==".
size_t wellFormedPrefix(std::string_view s) {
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

// Decodes URL-safe characters without padding into `out`; false at the
// first character outside the alphabet or for a length that no byte string
// gives (1 modulo 4).
bool decodeUnpadded(std::string_view text, std::string& out) {
  if (text.size() % 4 == 1) return false;
  out.resize(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const unsigned a = kUrl.value[t[i]], b = kUrl.value[t[i + 1]], c = kUrl.value[t[i + 2]],
                   d = kUrl.value[t[i + 3]];
    if ((a | b | c | d) & 0xC0) return false;  // kInvalid has those bits
    const unsigned v = a << 18 | b << 12 | c << 6 | d;
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  const size_t rest = text.size() - i;
  if (rest == 0) return true;
  unsigned v = 0;
  for (size_t k = 0; k < rest; ++k) {
    const unsigned x = kUrl.value[t[i + k]];
    if (x & 0xC0) return false;
    v |= x << (18 - 6 * k);
  }
  *o++ = static_cast<unsigned char>(v >> 16);
  if (rest == 3) *o++ = static_cast<unsigned char>(v >> 8);
  return true;
}

}  // namespace

std::string base64Std(const std::string& bytes) { return encode(bytes, 0); }

std::string base64Url(const std::string& bytes) { return encode(bytes, Poco::BASE64_URL_ENCODING); }

void base64UrlDecodePrefixInto(std::string_view text, std::string& out) {
  std::string_view groups = text.substr(0, wellFormedPrefix(text));
  while (!groups.empty() && groups.back() == '=') groups.remove_suffix(1);
  if (!decodeUnpadded(groups, out)) out.clear();
}

bool base64UrlRawDecodeInto(std::string_view text, std::string& out) {
  return decodeUnpadded(text, out);
}

std::string base64UrlDecodePrefix(std::string_view text) {
  std::string out;
  base64UrlDecodePrefixInto(text, out);
  return out;
}

std::optional<std::string> base64UrlRawDecode(std::string_view text) {
  std::string out;
  if (!base64UrlRawDecodeInto(text, out)) return std::nullopt;
  return out;
}

}  // namespace quillon
