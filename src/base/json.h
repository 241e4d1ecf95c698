// The JSON value type of the whole program: members keep the order in
// which they are set, so reply records come out in their declared order.
#pragma once

#include <nlohmann/json.hpp>

namespace quillon {

using Json = nlohmann::ordered_json;

}  // namespace quillon
