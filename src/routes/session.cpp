// POST "/login" and POST "/token". The login's audit line comes before the
// identity server is asked, so that failed and unanswered attempts are on
// record too. Neither the password nor the cookie is ever printed. The
// token route does not log into the identity server again: the cookie of
// the first login is reused, and the fresh record carries any group change
// made since.
#include "routes/session.h"

#include "audit/audit.h"
#include "auth/credential.h"
#include "auth/login_throttle.h"
#include "auth/token.h"
#include "base/log.h"
#include "identity/identity_client.h"

namespace quillon {
namespace {

// Audit text of a user name: cut, so that a name of megabytes cannot make a
// record the syslog socket refuses.
std::string auditedName(const std::string& username) {
  constexpr size_t kMaxBytes = 256;
  return username.size() <= kMaxBytes ? username : username.substr(0, kMaxBytes) + "...";
}

// The pair for `user` sealed with `credential`, or 500.
Answer tokenPair(const SessionKeys& keys, const UserRecord& user, const std::string& credential) {
  Result<TokenPair> pair = generateTokenPair(keys, user, credential);
  if (!pair) {
    printLine("token pair not issued: " + pair.error().text);
    return messageAnswer(500, "Internal Server Error");
  }
  return {200, toJson(pair.value())};
}

}  // namespace

Answer answerLogin(IdentityClient& identity, const SessionKeys& keys, LoginThrottle* throttle,
                   const std::string& username, const std::string& password,
                   const std::string& clientAddress) {
  audit("Recieved Login request from: " + clientAddress);
  const std::string from = " from: " + clientAddress + " for user: " + auditedName(username);
  if (int wait = throttle ? throttle->begin(clientAddress, username) : 0; wait > 0) {
    audit("Refused login (too many failed logins)" + from);
    Answer refused{429, envelope("Too many failed logins", "login", 1001)};
    refused.headers.emplace_back("Retry-After", std::to_string(wait));
    return refused;
  }

  Result<IdentityLogin> answer = identity.loginPassword(username, password);
  const bool wrongPassword = answer && answer->status != 200;
  if (throttle) {
    if (wrongPassword)
      throttle->failed(clientAddress, username);
    else if (answer && !answer->cookie.empty())
      throttle->succeeded(clientAddress, username);
    else
      throttle->undecided(clientAddress, username);
  }
  if (!answer) {
    printLine("login: identity server not reached: " + answer.error().text);
    return messageAnswer(502, "Bad Gateway");
  }
  if (wrongPassword) {
    audit("Failed login" + from);
    return messageAnswer(401, "Unauthorized");
  }
  if (answer->cookie.empty()) {
    printLine("login: identity server accepted the password but sent no session cookie");
    return messageAnswer(502, "Bad Gateway");
  }

  const std::string credential = credentialText(answer->cookie, username, password);
  Result<UserRecord> user = userShow(identity, credential, username);
  if (!user) {
    printLine("login: identity server not reached: " + user.error().text);
    return messageAnswer(502, "Bad Gateway");
  }
  return tokenPair(keys, user.value(), credential);
}

Answer answerToken(IdentityClient& identity, const SessionKeys& keys, const Caller& caller) {
  // The account is named by the token; a token naming none is not one
  // this server issued for a refresh.
  if (caller.name.empty()) return messageAnswer(401, "invalid or expired jwt");
  const std::string& cookie = caller.credential.identityCookie;
  Result<UserRecord> user = userShow(identity, cookie, caller.name);
  if (!user) {
    printLine("token: identity server not reached: " + user.error().text);
    return messageAnswer(502, "Bad Gateway");
  }
  printLine("User:  " + user->summary);
  return tokenPair(keys, user.value(), cookie);
}

namespace routes {

RouteAnswer rootGreeting(const Services&) {
  return [](const Request&, const Caller&) { return textAnswer(200, "Hello, World!"); };
}

RouteAnswer login(const Services& s) {
  return [&s](const Request& req, const Caller&) {
    return answerLogin(*s.identity, s.keys, s.loginThrottle.get(), req.field("username"),
                       req.field("password"), req.RealIP);
  };
}

RouteAnswer token(const Services& s) {
  return [&s](const Request&, const Caller& caller) {
    return answerToken(*s.identity, s.keys, caller);
  };
}

}  // namespace routes
}  // namespace quillon
