// Placeholder checks until token verification lands: every guarded route
// is refused as without a token.
#include "auth/checks.h"

namespace quillon {

Check isLoggedIn(const Services&) {
  return [](Request&, Reply& reply) {
    reply.error(400, "missing or malformed jwt");
    return false;
  };
}

Check isAdmin(const Services&) {
  return [](Request& req, Reply& reply) {
    if (req.claims.is_object() && req.claims.contains("admin") && req.claims["admin"].is_boolean() &&
        req.claims["admin"].get<bool>())
      return true;
    reply.error(401, "Unauthorized");
    return false;
  };
}

}  // namespace quillon
