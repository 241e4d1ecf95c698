// Recovering the caller's credentials from the verified token: the
// identity cookie for the identity server and the engine credential for
// the virtualization engine.
#pragma once

#include <optional>
#include <string>

#include "auth/cipher.h"
#include "auth/keys.h"

namespace quillon {

struct Credential {
  std::string identityCookie;    // the whole decrypted credential text
  std::string engineCredential;  // its second-to-last ";"-piece ("Basic ...")
};

// The credential text sealed into a new token: the identity cookie as
// received (with ";" added when it does not end with one, so that the
// engine credential stays the second-to-last piece), "Basic " and the
// standard base64 of username "@IPA:" password, and ";".
std::string credentialText(const std::string& identityCookie, const std::string& username,
                           const std::string& password);

// A sealed credential text under any known key: the first plaintext whose
// second-to-last ";"-piece starts "Basic ". `engineAt`, when given, is set
// to where that piece starts.
std::optional<std::string> openCredentialText(const SessionKeys& keys, const std::string& sealed,
                                              size_t* engineAt = nullptr);

// Unseals an IPAToken claim under any known key. Nothing when no key gives
// a text of at least two ";"-pieces whose second-to-last starts with
// "Basic " (a token made under a key no longer known, say): the client
// logs in again.
std::optional<Credential> unsealCredential(const SessionKeys& keys, const std::string& sealed);

}  // namespace quillon
