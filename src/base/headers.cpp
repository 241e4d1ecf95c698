// Header names are case-insensitive (RFC 9110, section 5.1).
#include "base/headers.h"

#include <Poco/String.h>

namespace quillon {

const std::string* findHeader(const HeaderList& headers, const std::string& name) {
  for (const auto& [k, v] : headers)
    if (Poco::icompare(k, name) == 0) return &v;
  return nullptr;
}

}  // namespace quillon
