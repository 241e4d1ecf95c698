// &, < and > never appear in JSON outside strings, so escaping them in the
// finished text is the same as escaping them inside every string.
#include "base/json_reply.h"

namespace quillon {

std::string writeJson(const Json& value, bool pretty) {
  std::string raw = value.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (char c : raw) {
    switch (c) {
      case '&':
        out += "\\u0026";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quillon
