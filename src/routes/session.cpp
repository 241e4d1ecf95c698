// POST "/login" and POST "/token". The login's audit line comes before the
// identity server is asked, so that failed and unanswered attempts are on
// record too. Neither the password nor the cookie is ever printed. The
// token route does not log into the identity server again: the cookie of
// the first login is reused, and the fresh record carries any group change
// made since.
#include "routes/session.h"

#include "audit/audit.h"
#include "auth/credential.h"
#include "auth/token.h"
#include "base/log.h"
#include "identity/identity_client.h"

namespace quillon::routes {
namespace {

// Answers the pair for `user` sealed with `credential`, or 500.
void replyTokenPair(const Services& s, const UserRecord& user, const std::string& credential,
                    Reply& reply) {
  Result<TokenPair> pair = generateTokenPair(s.keys, user, credential);
  if (!pair) {
    printLine("token pair not issued: " + pair.error().text);
    reply.error(500, "Internal Server Error");
    return;
  }
  reply.json(200, toJson(pair.value()));
}

}  // namespace

Handler rootGreeting(const Services&) {
  return [](Request&, Reply& reply) { reply.text(200, "Hello, World!"); };
}

Handler login(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    const std::string username = req.field("username");
    const std::string password = req.field("password");
    audit("Recieved Login request from: " + req.realIP);

    Result<IdentityLogin> answer = s.identity->loginPassword(username, password);
    if (!answer) {
      printLine("login: identity server not reached: " + answer.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    if (answer->status != 200) {
      reply.error(401, "Unauthorized");
      return;
    }
    if (answer->cookie.empty()) {
      printLine("login: identity server accepted the password but sent no session cookie");
      reply.error(502, "Bad Gateway");
      return;
    }

    const std::string credential = credentialText(answer->cookie, username, password);
    Result<UserRecord> user = userShow(*s.identity, credential, username);
    if (!user) {
      printLine("login: identity server not reached: " + user.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    replyTokenPair(s, user.value(), credential, reply);
  };
}

Handler token(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    std::optional<Credential> credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    // The account is named by the token; a token naming none is not one
    // this server issued for a refresh.
    auto name = req.claims.find("name");
    if (name == req.claims.end() || !name->is_string() || name->get<std::string>().empty()) {
      reply.error(401, "invalid or expired jwt");
      return;
    }
    const std::string account = name->get<std::string>();

    Result<UserRecord> user = userShow(*s.identity, credential->identityCookie, account);
    if (!user) {
      printLine("token: identity server not reached: " + user.error().text);
      reply.error(502, "Bad Gateway");
      return;
    }
    printLine("User:  " + user->summary);
    replyTokenPair(s, user.value(), credential->identityCookie, reply);
  };
}

}  // namespace quillon::routes
