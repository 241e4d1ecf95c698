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

std::optional<Credential> unsealCredential(const SessionKeys& keys, const std::string& sealed) {
  std::string text = decrypt(keys.cipherKey, sealed);

  // Pieces n-1 and n: the engine credential lies between the last two ";".
  size_t last = text.rfind(';');
  size_t before =
      last == std::string::npos || last == 0 ? std::string::npos : text.rfind(';', last - 1);
  size_t start = before == std::string::npos ? 0 : before + 1;
  if (last == std::string::npos || text.compare(start, 6, "Basic ") != 0) return std::nullopt;
  std::string engine = text.substr(start, last - start);
  return Credential{std::move(text), std::move(engine)};
}

}  // namespace quillon
