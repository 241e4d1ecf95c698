// The login check (a valid HS256 token) and the administrator check (its
// `admin` claim is true), and the caller they make of the token's claims:
// the one place that reads claims for a request.
#pragma once

#include <cstdint>
#include <string>

#include "auth/credential.h"
#include "auth/keys.h"
#include "base/json.h"

namespace quillon {

// What a route asks of its caller, in the order the checks run.
enum class Access {
  kAnyone,      // nothing
  kLogin,       // a valid token
  kCredential,  // a valid token whose IPAToken unseals to a credential
  kAdmin,       // a valid token with admin true, whose IPAToken unseals
};

// The caller a valid token names.
struct Caller {
  std::string name;       // the `name` claim: the account
  std::string uid;        // the `IPAUid` claim: the identity-server user number,
                          // the `uid` of the caller's service rows
  bool admin = false;     // the `admin` claim is the boolean true
  Credential credential;  // the unsealed IPAToken; empty unless the access asks for it
  Json claims;            // the verified claims as signed (a reset link seals them)
};

// The outcome of the checks: a caller, or the refusal to answer.
struct Checked {
  int status = 0;       // 0 when the request passes; otherwise the refusal's status
  std::string message;  // the refusal's {"message": ...} text
  Caller caller;        // empty for kAnyone
};

// Runs the checks `access` asks for on the Authorization header value at
// `now` (seconds since 1970). Refusals, first match wins: 400 "missing or
// malformed jwt" without "Bearer" and a token, 401 "invalid or expired jwt"
// for a token verifyToken refuses, 401 "Unauthorized" (kAdmin) unless admin
// is true, 401 "invalid or expired jwt" (kCredential, kAdmin) when the
// IPAToken does not unseal to a credential.
Checked checkCaller(const SessionKeys& keys, Access access, const std::string& authorization,
                    int64_t now);

// The caller named by verified `claims`, without its credential: a claim
// that is absent or not a string reads as "".
Caller callerOf(Json claims);

}  // namespace quillon
