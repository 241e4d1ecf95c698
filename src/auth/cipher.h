// The cipher of every secret the server hands out or stores: AES-256 in
// full-block CFB mode (128-bit segments) under CipherKey, with a fresh
// 16-byte vector in front, as URL-safe base64 with "=" padding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// Keys rotate: everything new is sealed under the current key, and what a
// previous key sealed still opens. A wrong key gives other bytes, not an
// error, so the caller says what a right plaintext looks like.
struct CipherKeys {
  std::string current;                // CipherKey
  std::vector<std::string> previous;  // CipherKeyPrevious, newest first
};

// The plaintext of `cryptoText` under the first of the keys (the current
// one first) for which `fits` holds it; nullopt when no key gives one.
std::optional<std::string> decryptAny(const CipherKeys& keys, const std::string& cryptoText,
                                      const std::function<bool(const std::string&)>& fits);
// The same over keys held apart, so a caller that keeps them elsewhere
// does not copy them for each text.
std::optional<std::string> decryptAny(const std::string& current,
                                      const std::vector<std::string>& previous,
                                      const std::string& cryptoText,
                                      const std::function<bool(const std::string&)>& fits);

namespace detail {
// encrypt() with a given 16-byte vector instead of a random one (for the
// published test vectors). Returns "" when key or vector has the wrong size.
std::string encryptWithVector(const std::string& key, const std::string& vector,
                              const std::string& text);
}  // namespace detail

}  // namespace quillon
