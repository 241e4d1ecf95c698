// Peers (engine, identity server, billing) are outside our control; nothing
// they send may throw past this reader.
#include "base/lenient.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace quillon::lenient {
namespace {
// at() and list() return references, so what they give for a missing or mistyped member must
// outlive the call.
const Doc kNull;
const Doc kEmptyArray = Doc::array();
}  // namespace

Doc parse(std::string_view text, std::string* error) {
  try {
    return Doc::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return Doc();
  }
}

const Doc& at(const Doc& obj, std::string_view name) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return *it;
  // Sizes are compared first because name need not end in a zero byte. Doc keeps its members
  // sorted by key, so looking up "id" in a body that has both "ID" and "Id" gives "ID".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return *i;
  }
  return kNull;
}

const Doc& path(const Doc& doc, std::initializer_list<std::string_view> names) {
  const Doc* cur = &doc;
  // A step that finds nothing yields the shared null, which is no object, so the remaining steps
  // yield it too.
  for (auto n : names) cur = &at(*cur, n);
  return *cur;
}

std::string text(const Doc& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

int64_t parseInt(std::string_view s) {
  if (s.empty()) return 0;
  // One sign at most: from_chars would read "+-5" as -5.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Text left over ("12a"), a leading blank or a value beyond int64_t gives 0.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return out;
}

int64_t integer(const Doc& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      // 9223372036854775808, one above the largest int64_t, reads as 0 instead of wrapping to a
      // negative value.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0
                 : static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_string()) return parseInt(v.get_ref<const std::string&>());
  return 0;
}

double number(const Doc& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double d = 0;
    // Unlike parseInt, this takes no leading plus: "+1.5" reads as 0, "1.5e3" as 1500.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return 0;
}

bool boolean(const Doc& v) { return v.is_boolean() && v.get<bool>(); }

const Doc& list(const Doc& v) { return v.is_array() ? v : kEmptyArray; }

}  // namespace quillon::lenient
