// The keys of the session tokens, as the composition root hands them down
// from the JWTSecret and CipherKey settings.
#pragma once

#include <string>
#include <vector>

namespace quillon {

struct SessionKeys {
  std::string jwtSecret;  // HMAC-SHA256 key of the tokens
  std::string cipherKey;  // exactly 32 bytes: AES-256 key of the sealed parts
  // Keys of before a rotation (JWTSecretPrevious, CipherKeyPrevious): what
  // they signed or sealed is still accepted; nothing new uses them.
  std::vector<std::string> previousJwtSecrets;
  std::vector<std::string> previousCipherKeys;
};

}  // namespace quillon
