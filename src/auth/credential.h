// Recovering the caller's credentials from the verified token: the
// identity cookie for the identity server and the engine credential for
// the virtualization engine.
#pragma once

#include <optional>
#include <string>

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

// Unseals an IPAToken claim. Nothing when the text is empty, has fewer
// than two ";"-pieces, or its second-to-last piece does not start with
// "Basic " (a token made under another CipherKey, say): the client logs in
// again.
std::optional<Credential> unsealCredential(const SessionKeys& keys, const std::string& sealed);

}  // namespace quillon
