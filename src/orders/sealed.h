// Opening the sealed parts of stored requests under any known key (the
// current CipherKey or a previous one), so a key rotation loses no order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/cipher.h"
#include "tasks/task_document.h"

namespace quillon {

// The engine credential ("Basic ...") sealed in a stored request.
std::optional<std::string> openCredential(const CipherKeys& keys, const std::string& sealed);

// The credential in a stored request's Authorization header (named in any
// case; the last one counts), none when there is none or it opens under no
// known key.
std::optional<std::string> openAuthorization(const CipherKeys& keys,
                                             const std::vector<TaskHeader>& headers);

// A sealed request body: a JSON object.
std::optional<std::string> openBody(const CipherKeys& keys, const std::string& sealed);

// What a refusal records when nothing opens.
inline constexpr const char* kUnknownKey = "sealed with an unknown key";

}  // namespace quillon
