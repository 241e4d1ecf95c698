// Opening the sealed parts of stored requests under any known key (the
// current CipherKey or a previous one), so a key rotation loses no order.
#pragma once

#include <optional>
#include <string>

#include "auth/cipher.h"

namespace quillon {

// The engine credential ("Basic ...") sealed in a stored request.
std::optional<std::string> openCredential(const CipherKeys& keys, const std::string& sealed);

// A sealed request body: a JSON object.
std::optional<std::string> openBody(const CipherKeys& keys, const std::string& sealed);

// What a refusal records when nothing opens.
inline constexpr const char* kUnknownKey = "sealed with an unknown key";

}  // namespace quillon
