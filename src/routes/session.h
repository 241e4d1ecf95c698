// The session routes: the root greeting and the two routes that hand out
// token pairs, `login` (POST "/login") and `token` (POST "/token", behind
// the login check).
#pragma once

#include "http/router.h"
#include "routes/services.h"

namespace quillon::routes {

// GET "/": the text "Hello, World!".
Handler rootGreeting(const Services& services);

// Checks username/password at the identity server and answers 200
// {"access_token","refresh_token"}; 401 {"message":"Unauthorized"} when the
// identity server refuses, 502 {"message":"Bad Gateway"} when it cannot be
// reached or sends no session cookie, 500 {"message":"Internal Server
// Error"} when no pair can be issued. Every attempt is audited first.
Handler login(const Services& services);

// Issues a new pair from a valid token, with the user's current record and
// the identity cookie the token carries; the same failure replies.
Handler token(const Services& services);

}  // namespace quillon::routes
