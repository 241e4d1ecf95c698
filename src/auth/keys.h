// The keys of the session tokens, as the composition root hands them down
// from the JWTSecret and CipherKey settings.
#pragma once

#include <string>

namespace quillon {

struct SessionKeys {
  std::string jwtSecret;  // HMAC-SHA256 key of the tokens
  std::string cipherKey;  // exactly 32 bytes: AES-256 key of the sealed parts
};

}  // namespace quillon
