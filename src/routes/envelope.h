// The reply envelope {message, origin, code} that the handlers' replies share.
#pragma once

#include <string>

#include "base/json.h"

namespace quillon {

// The envelope itself.
Json envelope(const std::string& message, const std::string& origin, int code);

// Appends the envelope's members to a reply record that carries data ahead
// of them (or an object in place of the message text).
void appendOutcome(Json& reply, Json message, const std::string& origin, int code);

}  // namespace quillon
