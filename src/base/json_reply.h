// The one JSON writer of every reply: compact or indented, with &, < and >
// escaped so that a reply can never be read as markup.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quillon {

// Compact text without a trailing line break, or two-blank indentation when
// `pretty`. Invalid UTF-8 in strings is replaced, never thrown.
std::string writeJson(const Json& value, bool pretty);

// A list member: null when it has no entries, an array otherwise.
template <class T, class F>
Json listOrNull(const std::vector<T>& items, F toJson) {
  if (items.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(toJson(item));
  return arr;
}

}  // namespace quillon
