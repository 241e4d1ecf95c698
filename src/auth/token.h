// The session tokens: an HS256-signed access and refresh token issued from
// the identity server's user record, and their verification for the login
// check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/keys.h"
#include "base/json_reply.h"
#include "base/result.h"
#include "identity/identity_client.h"

namespace quillon {

constexpr int64_t kAccessLifetimeSeconds = 900;
constexpr int64_t kRefreshLifetimeSeconds = 86400;

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

// {"access_token": ..., "refresh_token": ...}
Json toJson(const TokenPair& pair);

// Signs the access token (IPAToken, IPAUid, admin, exp, fullname, mail,
// memberof, name, sub) and the refresh token (IPAToken, exp, name, sub)
// with keys.jwtSecret; claims are written in ascending order of their
// names. IPAToken is encrypt(keys.cipherKey, credential), shared by both.
// Errors (kInternal): a record without a uid or uidnumber value, a failed
// encryption or signature.
Result<TokenPair> generateTokenPair(const SessionKeys& keys, const UserRecord& user,
                                    const std::string& credential);
// The same at the given time (seconds since 1970).
Result<TokenPair> generateTokenPair(const SessionKeys& keys, const UserRecord& user,
                                    const std::string& credential, int64_t now);

// The claims of `jwt` when it is a compact HS256 token whose signature
// matches `secret` and whose time claims hold at `now`: exp present,
// non-zero and not before now; iat (when non-zero) at most 60 seconds after
// now; nbf (when non-zero) not after now; fractions cut. Any other alg, a
// bad signature, a missing exp, a time claim that is not a number, or
// claims that are not a JSON object give nothing.
std::optional<Json> verifyToken(const std::string& secret, std::string_view jwt, int64_t now);

}  // namespace quillon
