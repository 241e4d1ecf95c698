// The two route checks: the login check (a valid HS256 token) and the
// administrator check (its `admin` claim is true).
#pragma once

#include "auth/keys.h"
#include "http/router.h"

namespace quillon {

// Refuses with 400 {"message":"missing or malformed jwt"} or 401
// {"message":"invalid or expired jwt"}; on success stores the claims in
// req.claims.
Check isLoggedIn(const SessionKeys& keys);
// Refuses with 401 {"message":"Unauthorized"} unless claims.admin is true.
Check isAdmin();

}  // namespace quillon
