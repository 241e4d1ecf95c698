// Header lists as both directions of HTTP carry them, and the one lookup
// that matches names without regard to case.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillon {

// Names and values in arrival (or sending) order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (letter case ignored), or null when absent.
const std::string* findHeader(const HeaderList& headers, const std::string& name);

}  // namespace quillon
