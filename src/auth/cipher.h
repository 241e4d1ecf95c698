// The cipher of every secret the server hands out or stores: AES-256 in
// full-block CFB mode (128-bit segments) under CipherKey, with a fresh
// 16-byte vector in front, as URL-safe base64 with "=" padding.
#pragma once

#include <string>

namespace quillon {

// Cipher text of `text` under the 32-byte `key`. On failure (a key that is
// not 32 bytes, no random bytes to be had) prints "encrypt got error" and
// returns "".
std::string encrypt(const std::string& key, const std::string& text);

// Plaintext of `cryptoText` under the 32-byte `key`. Never fails toward the
// caller: only the well-formed start of the base64 text is used, and a key
// that is not 32 bytes or fewer than 16 decoded bytes print "encrypt got
// error" and give "". Exactly 16 bytes give "". Under a wrong key the result
// is other bytes, not an error.
std::string decrypt(const std::string& key, const std::string& cryptoText);

namespace detail {
// encrypt() with a given 16-byte vector instead of a random one (for the
// published test vectors). Returns "" when key or vector has the wrong size.
std::string encryptWithVector(const std::string& key, const std::string& vector,
                              const std::string& text);
}  // namespace detail

}  // namespace quillon
