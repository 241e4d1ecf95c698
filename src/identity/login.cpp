// POST "/login". The audit line comes before the identity server is asked,
// so that failed and unanswered attempts are on record too. Neither the
// password nor the cookie is ever printed.
#include "app/log.h"
#include "audit/audit.h"
#include "auth/credential.h"
#include "auth/token.h"
#include "identity/session_routes.h"

namespace quillon::handler {

// Checks a name and password with the identity server and answers with a token pair made from the
// user's record. The text credentialText builds from the cookie, name and password serves twice:
// as the cookie for userShow and as the credential for the tokens. Each failure replies and
// returns at once, so a request gets one answer. replyTokenPair is the last step, shared with the
// token refresh.
void replyTokenPair(const Services& services, const UserRecord& user, const std::string& credential,
                    Reply& reply) {
  Result<TokenPair> pair = generateTokenPair(services.settings, user, credential);
  if (!pair) {
    printLine("token pair not issued: " + pair.error().text);
    reply.error(500, "Internal Server Error");
    return;
  }
  reply.json(200, toJson(pair.value()));
}

Handler login(const Services& services) {
  // Holds services by reference, so it must outlive the handler.
  return [&services](Request& req, Reply& reply) {
    const std::string username = req.field("username");
    const std::string password = req.field("password");
    audit("Recieved Login request from: " + req.realIP);

    Result<IdentityLogin> answer = services.identity->loginPassword(username, password);
    if (!answer) {
      printLine("login: identity server not reached: " + answer.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    if (answer->status != 200) {
      reply.error(401, "Unauthorized");
      return;
    }
    // The password was accepted, so this is a 502 and not a 401.
    if (answer->cookie.empty()) {
      printLine("login: identity server accepted the password but sent no session cookie");
      reply.error(502, "Bad Gateway");
      return;
    }

    const std::string credential = credentialText(answer->cookie, username, password);
    Result<UserRecord> user = userShow(*services.identity, credential, username);
    // Only a missing reply stops here; a refused user_show goes on as a record with error set.
    if (!user) {
      printLine("login: identity server not reached: " + user.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    replyTokenPair(services, user.value(), credential, reply);
  };
}

}  // namespace quillon::handler
