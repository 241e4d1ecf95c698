// The credential text is the identity cookie, the engine credential and a
// closing ";", so the engine credential is the second-to-last piece. A text
// that does not have that shape (a token sealed under an earlier
// CipherKey decrypts to noise) sends the client back to the login.
#include "auth/credential.h"

#include "auth/cipher.h"
#include "base/base64.h"

namespace quillon {

std::string credentialText(const std::string& identityCookie, const std::string& username,
                           const std::string& password) {
  std::string text = identityCookie;
  if (text.empty() || text.back() != ';') text.push_back(';');
  return text + "Basic " + base64Std(username + "@IPA:" + password) + ";";
}

namespace {

// Where the engine credential of a credential text starts: pieces n-1 and
// n, between the last two ";", must begin "Basic ". npos when they do not.
size_t engineCredentialAt(const std::string& text) {
  size_t last = text.rfind(';');
  size_t before =
      last == std::string::npos || last == 0 ? std::string::npos : text.rfind(';', last - 1);
  size_t start = before == std::string::npos ? 0 : before + 1;
  if (last == std::string::npos || text.compare(start, 6, "Basic ") != 0) return std::string::npos;
  return start;
}

}  // namespace

std::optional<std::string> openCredentialText(const SessionKeys& keys, const std::string& sealed,
                                              size_t* engineAt) {
  size_t at = std::string::npos;
  std::optional<std::string> text =
      decryptAny(keys.cipherKey, keys.previousCipherKeys, sealed, [&at](const std::string& t) {
        at = engineCredentialAt(t);
        return at != std::string::npos;
      });
  if (text && engineAt) *engineAt = at;
  return text;
}

std::optional<Credential> unsealCredential(const SessionKeys& keys, const std::string& sealed) {
  size_t start = 0;
  std::optional<std::string> text = openCredentialText(keys, sealed, &start);
  if (!text) return std::nullopt;
  return Credential{*text, text->substr(start, text->rfind(';') - start)};
}

}  // namespace quillon
