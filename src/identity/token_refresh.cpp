// POST "/token". The identity server is not logged into again: the cookie
// of the first login is reused, and the fresh record carries any group
// change made since.
#include "app/log.h"
#include "auth/credential.h"
#include "identity/session_routes.h"

namespace quillon::handler {

Handler token(const Services& services) {
  return [&services](Request& req, Reply& reply) {
    std::optional<Credential> credential = credentialOf(services, req, reply);
    if (!credential) return;
    auto name = req.claims.find("name");
    const std::string account =
        name != req.claims.end() && name->is_string() ? name->get<std::string>() : "";

    Result<UserRecord> user = userShow(*services.identity, credential->identityCookie, account);
    if (!user) {
      printLine("token: identity server not reached: " + user.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    printLine("User:  " + user->summary);
    replyTokenPair(services, user.value(), credential->identityCookie, reply);
  };
}

}  // namespace quillon::handler
