// The session routes: the root greeting and the two routes that hand out
// token pairs, `login` (POST "/login") and `token` (POST "/token", behind
// the login check).
#pragma once

#include <string>

#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

class IdentityClient;
class LoginThrottle;

// POST "/login": checks username/password at the identity server and
// answers 200 {"access_token","refresh_token"}; 401 {"message":
// "Unauthorized"} when the identity server refuses, 502 {"message":"Bad
// Gateway"} when it cannot be reached or sends no session cookie, 500
// {"message":"Internal Server Error"} when no pair can be issued. Every
// attempt is audited first, with `clientAddress`. With a `throttle`
// (null = none), a pair of address and user name with too many recent
// failures gets 429 {"message":"Too many failed logins","origin":"login",
// "code":1001} with Retry-After instead, without asking the identity
// server. Wrong passwords and such refusals add an audit line naming the
// user.
Answer answerLogin(IdentityClient& identity, const SessionKeys& keys, LoginThrottle* throttle,
                   const std::string& username, const std::string& password,
                   const std::string& clientAddress);

// POST "/token": a new pair from a valid token, with the user's current
// record and the identity cookie the token carries; the same failure
// replies, and 401 {"message":"invalid or expired jwt"} for a token that
// names no account.
Answer answerToken(IdentityClient& identity, const SessionKeys& keys, const Caller& caller);

namespace routes {
// GET "/": the text "Hello, World!".
RouteAnswer rootGreeting(const Services& services);
RouteAnswer login(const Services& services);
RouteAnswer token(const Services& services);
}  // namespace routes

}  // namespace quillon
