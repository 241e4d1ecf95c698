// Reading a token's claims: the JSON object every guarded request carries,
// read quickly on the login check's hot path.
#pragma once

#include <string_view>

#include "base/json.h"

namespace quillon {

// Exactly what Json::parse(text, nullptr, false) gives (a discarded value
// for text that is not JSON). A flat object whose names and plain-text
// values need no unescaping, as the server's own tokens are, is read
// without lexing its long values one character at a time; nested values,
// numbers and escaped text are handed to the JSON parser piece by piece,
// and anything else (escaped names, repeated names, malformed text) goes to
// the parser whole.
Json readClaims(std::string_view text);

}  // namespace quillon
