// The login check reads "Bearer <token>" by position, as the clients send
// it; the reason a token is refused is never told.
#include "auth/checks.h"

#include <ctime>

#include "auth/token.h"

namespace quillon {

Check isLoggedIn(const SessionKeys& keys) {
  const std::string secret = keys.jwtSecret;
  return [secret](Request& req, Reply& reply) {
    const std::string auth = req.header("Authorization");
    if (auth.size() <= 7 || auth.compare(0, 6, "Bearer") != 0) {
      reply.error(400, "missing or malformed jwt");
      return false;
    }
    std::optional<Json> claims =
        verifyToken(secret, auth.substr(7), static_cast<int64_t>(std::time(nullptr)));
    if (!claims) {
      reply.error(401, "invalid or expired jwt");
      return false;
    }
    req.claims = std::move(*claims);
    return true;
  };
}

Check isAdmin() {
  return [](Request& req, Reply& reply) {
    auto it = req.claims.is_object() ? req.claims.find("admin") : req.claims.end();
    if (it != req.claims.end() && it->is_boolean() && it->get<bool>()) return true;
    reply.error(401, "Unauthorized");
    return false;
  };
}

}  // namespace quillon
