// The JSON parser spends about thirty instructions on every character of a
// string, and a token's sealed credential is six hundred of them; each call
// of it also costs a few thousand to set up. Here the object's frame is
// walked directly, and the values a token of this server holds (plain
// strings, lists of them, true, false, null, whole seconds) are taken as
// they stand; every other value is parsed by the library on its own, so
// the result stays the library's.
#include "auth/claims_reader.h"

#include <cstdint>
#include <utility>

namespace quillon {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

// The end of the plain string whose opening quote is at i (one past its
// closing quote), or npos when it holds anything that needs the parser.
size_t plainStringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') return j + 1;
    if (c < 0x20 || c >= 0x80 || c == '\\') return std::string_view::npos;
  }
  return std::string_view::npos;
}

// One past the end of the value that starts at i, found without judging
// it: strings to their closing quote (escapes skipped), arrays and objects
// to their matching bracket, anything else to the next delimiter. npos when
// the text ends first.
size_t valueEnd(std::string_view s, size_t i) {
  int depth = 0;
  for (size_t j = i; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '"') {
      for (++j; j < s.size() && s[j] != '"'; ++j)
        if (s[j] == '\\') ++j;
      if (j >= s.size()) return std::string_view::npos;
      if (depth == 0) return j + 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return j;
      if (--depth == 0) return j + 1;
    } else if (depth == 0 && (c == ',' || blank(c))) {
      return j;
    }
  }
  return depth == 0 ? s.size() : std::string_view::npos;
}

// The value at i when it is one the parser would read the same way and
// cheaply told: a plain string, true, false, null, a plain unsigned integer
// (no sign, fraction, exponent or leading zero, within 64 bits), or an
// array of plain strings. Sets `end` past it; false for anything else.
bool simpleValue(std::string_view s, size_t i, Json& value, size_t& end) {
  const char c = s[i];
  if (c == '"') {
    end = plainStringEnd(s, i);
    if (end == std::string_view::npos) return false;
    value = std::string(s.substr(i + 1, end - i - 2));
    return true;
  }
  for (auto [word, literal] :
       {std::pair<std::string_view, Json>{"true", true}, {"false", false}, {"null", nullptr}}) {
    if (s.compare(i, word.size(), word) == 0) {
      end = i + word.size();
      value = literal;
      return true;
    }
  }
  if (c >= '0' && c <= '9') {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if ((c == '0' && j > i + 1) || j - i > 19) return false;
    if (j < s.size() && (s[j] == '.' || s[j] == 'e' || s[j] == 'E')) return false;
    uint64_t n = 0;
    for (size_t k = i; k < j; ++k) n = n * 10 + static_cast<uint64_t>(s[k] - '0');
    value = n;
    end = j;
    return true;
  }
  if (c == '[') {
    Json list = Json::array();
    size_t j = skipBlanks(s, i + 1);
    if (j < s.size() && s[j] == ']') {
      value = std::move(list);
      end = j + 1;
      return true;
    }
    for (;;) {
      if (j >= s.size() || s[j] != '"') return false;
      const size_t e = plainStringEnd(s, j);
      if (e == std::string_view::npos) return false;
      list.push_back(std::string(s.substr(j + 1, e - j - 2)));
      j = skipBlanks(s, e);
      if (j < s.size() && s[j] == ',') {
        j = skipBlanks(s, j + 1);
        continue;
      }
      if (j < s.size() && s[j] == ']') {
        value = std::move(list);
        end = j + 1;
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

Json readClaims(std::string_view s) {
  auto whole = [s] { return Json::parse(s.begin(), s.end(), nullptr, false); };
  size_t i = skipBlanks(s, 0);
  if (i >= s.size() || s[i] != '{') return whole();
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  members.reserve(12);
  i = skipBlanks(s, i + 1);
  if (i < s.size() && s[i] == '}') return skipBlanks(s, i + 1) == s.size() ? object : whole();
  for (;;) {
    if (i >= s.size() || s[i] != '"') return whole();
    const size_t keyEnd = plainStringEnd(s, i);
    if (keyEnd == std::string_view::npos) return whole();
    const std::string_view key = s.substr(i + 1, keyEnd - i - 2);
    // A repeated name: which value wins is the parser's to say.
    for (const auto& m : members)
      if (m.first == key) return whole();
    i = skipBlanks(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return whole();
    i = skipBlanks(s, i + 1);
    if (i >= s.size()) return whole();

    Json value;
    size_t end = 0;
    if (!simpleValue(s, i, value, end)) {
      end = valueEnd(s, i);
      if (end == std::string_view::npos || end == i) return whole();
      value = Json::parse(s.begin() + i, s.begin() + end, nullptr, false);
      if (value.is_discarded()) return whole();
    }
    members.emplace_back(std::string(key), std::move(value));
    i = skipBlanks(s, end);
    if (i < s.size() && s[i] == ',') {
      i = skipBlanks(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return skipBlanks(s, i + 1) == s.size() ? object : whole();
    return whole();
  }
}

}  // namespace quillon
