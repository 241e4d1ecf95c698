// The account routes. A reset link carries the creating administrator's
// token claims, sealed under CipherKey, because the person who redeems it
// has no token of their own. A link is held while it is redeemed, so two
// redemptions at once change the password once, and it is spent only when
// the change went through.
#include "routes/accounts.h"

#include "audit/audit.h"
#include "auth/cipher.h"
#include "auth/credential.h"
#include "auth/key_pair.h"
#include "base/lenient.h"
#include "base/log.h"
#include "identity/account_commands.h"
#include "identity/identity_client.h"
#include "mail/mail_workers.h"
#include "store/store.h"

namespace quillon::routes {
namespace {

constexpr const char* kUnreachable = "Identity server cannot be reached";

void noReply(Reply& reply, const char* origin, const Error& error) {
  printLine(std::string(origin) + ": identity server not reached: " + error.text);
  reply.json(502, envelope(kUnreachable, origin, 1001));
}

void refused(Reply& reply, const RpcError& error, const char* origin) {
  reply.json(404, envelope(describe(error), origin, static_cast<int>(error.code)));
}

void unreadable(Reply& reply) { reply.text(400, "Error of error!!"); }

// The JSON string "Error" followed by the failure, as some routes answer a
// missing reply.
Json errorText(const Error& error) { return Json("Error" + error.text); }

// The caller's claims as one JSON object, sealed: the key a reset link is
// stored with.
std::string linkKey(const Services& s, const Request& req) {
  return encrypt(s.keys.cipherKey, req.claims.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string resetLink(const Services& s, const std::string& scheme, const std::string& shortLink) {
  return scheme + s.settings.PortalHost + "/reset/" + shortLink;
}

// Logs in with the administrative account; the attempt is audited like a
// login of the client's own.
Result<IdentityLogin> adminLogin(const Services& s, const Request& req) {
  audit("Recieved Login request from: " + req.realIP);
  return s.identity->loginPassword(s.settings.IPAAdminUser, s.settings.IPAAdminPassword);
}

// The administrator's identity cookie sealed in a link's key: its claims'
// IPAToken, unsealed. "" when the key does not hold one.
std::string cookieInLinkKey(const Services& s, const std::string& key) {
  lenient::Doc claims = lenient::parse(decrypt(s.keys.cipherKey, key));
  return decrypt(s.keys.cipherKey, lenient::text(claims, "IPAToken"));
}

void linkExpired(Reply& reply) {
  reply.json(200, envelope("Link has been expired", "resetUser", 1001));
}

// Sets the password and its expiry for `user`; true when both were sent
// and the password change succeeded (the link is then spent).
bool changePassword(const Services& s, const Request& req, const std::string& adminKey,
                    const std::string& user, const std::string& expiry, Reply& reply) {
  const std::string password = req.field("Password");
  std::string cookie = cookieInLinkKey(s, adminKey);
  Result<RpcReply> changed = setPassword(*s.identity, cookie, user, password);
  if (changed && changed->status == 401) {
    // The stored session has ended (the identity server ends idle ones
    // long before a link's hour is up).
    Result<IdentityLogin> login = adminLogin(s, req);
    if (!login) {
      noReply(reply, "resetUser", login.error());
      return false;
    }
    if (login->status != 200 || login->cookie.empty()) {
      printLine("resetUser: administrative login refused, status " + std::to_string(login->status));
      reply.json(502, envelope("Administrative login refused", "resetUser", 1001));
      return false;
    }
    cookie = login->cookie;
    changed = setPassword(*s.identity, cookie, user, password);
  }
  if (!changed) {
    reply.json(400, errorText(changed.error()));
    return false;
  }
  if (changed->refused()) {
    refused(reply, *changed->error, "resetUser");
    return false;
  }
  if (!changed->succeeded()) {
    unreadable(reply);
    return false;
  }
  Result<RpcReply> dated = setPasswordExpiry(*s.identity, cookie, user, expiry);
  if (!dated) {
    reply.json(400, errorText(dated.error()));
    return false;
  }
  reply.json(200, envelope("Done", "resetUser", 1000));
  return true;
}

// A decimal integer with nothing around it, as forgetpassword's `type`.
std::optional<UserSearch> searchOf(const std::string& type) {
  size_t start = !type.empty() && (type[0] == '+' || type[0] == '-') ? 1 : 0;
  if (start == type.size() || type.size() - start > 9) return std::nullopt;
  for (size_t i = start; i < type.size(); ++i)
    if (type[i] < '0' || type[i] > '9') return std::nullopt;
  long n = std::stol(type);
  if (n < 1 || n > 3) return std::nullopt;
  return static_cast<UserSearch>(n);
}

Answer keyPairAnswer(const Services& s) {
  Result<KeyPairPem> pem = generateKeyPair();
  if (!pem) {
    printLine("Cannot generate RSA key");
    return {500, envelope("Cannot generate RSA key", "SSHKeyGen", 1001)};
  }
  KeyPairFiles files = saveKeyPair(s.settings.KeyPairDir, pem.value());
  for (const std::string& line : files.problems) printLine(line);
  Result<Unit> mailed = s.mailer->sendMail({"Generated SSH Key pairs is attached to this email",
                                            "Quillon KeyPair",
                                            s.settings.KeyPairRecipient,
                                            {files.publicPath, files.privatePath}});
  if (!mailed) {
    reportMailFailure({"", "", s.settings.KeyPairRecipient, {}}, mailed.error().text);
    return {502, envelope("Key pair could not be mailed", "SSHKeyGen", 1001)};
  }
  return {200, envelope(pem->publicPem, "SSHKeyGen", 1000)};
}

}  // namespace

std::string passwordExpiryDate(std::time_t arrival) {
  std::tm tm{};
  localtime_r(&arrival, &tm);
  tm.tm_mday += 60;
  tm.tm_isdst = -1;
  std::time_t later = std::mktime(&tm);
  std::tm out{};
  localtime_r(&later, &out);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%dZ", &out);
  return text;
}

Handler addUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    const std::string key = linkKey(s, req);
    const NewAccount account{req.field("Username"),    req.field("Fname"),
                             req.field("Lname"),       req.field("FullName"),
                             req.field("displayname"), req.field("krbpasswordexpiration"),
                             req.field("mail"),        req.field("telephonenumber"),
                             req.field("mobile"),      req.field("nationalID")};
    const std::string& cookie = credential->identityCookie;
    Result<RpcReply> added = userAdd(*s.identity, cookie, account);
    (void)groupAddMember(*s.identity, cookie, "svcaccounts", account.Username);
    if (!added) return noReply(reply, "addUser", added.error());
    if (added->refused()) return refused(reply, *added->error, "AddUser");
    if (!added->succeeded()) return unreadable(reply);

    Result<std::string> link = s.store->setResetKey(key, account.Username);
    if (!link) {
      printLine("addUser: reset link not stored: " + link.error().text);
      return reply.json(503, envelope("Error in DB Layer", "addUser", 1001));
    }
    s.mail->post({"Welcome to Quillon\r\n Your temporary link is :\r\n " +
                      resetLink(s, "http://", link.value()),
                  "Welcome to Quillon",
                  account.mail,
                  {}});
    reply.json(200, envelope("Done, Reset Link was sent to your email", "addUser", 1000));
  };
}

Handler editUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    const AccountEdit edit{req.field("Username"), req.field("Fname"),
                           req.field("Lname"),    req.field("FullName"),
                           req.field("mail"),     req.field("telephonenumber"),
                           req.field("mobile"),   req.field("nationalID")};
    Result<RpcReply> changed = userMod(*s.identity, credential->identityCookie, edit);
    if (!changed) return noReply(reply, "editUser", changed.error());
    if (changed->refused()) return refused(reply, *changed->error, "editUser");
    if (!changed->succeeded()) return unreadable(reply);
    reply.json(200, envelope("Done", "editUser", 1000));
  };
}

Handler showUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    Result<UserRecord> user =
        userShow(*s.identity, credential->identityCookie, req.field("username"));
    if (!user) return noReply(reply, "showUser", user.error());
    if (!user->readable || user->error)
      return reply.json(500, envelope("Error in Showing User", "showUser", 1001));
    const Attributes& a = user->attributes;
    Json message = Json::object();
    message["Username"] = a.first("uid");
    message["Firstname"] = a.first("givenname");
    message["LastName"] = a.first("sn");
    message["PhoneNo."] = a.first("mobile");
    message["NationalID"] = a.first("pager");
    message["email"] = a.first("mail");
    Json body = Json::object();
    appendOutcome(body, std::move(message), "showUser", 1000);
    reply.json(200, body);
  };
}

Handler disableUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    Result<RpcReply> r =
        userDisable(*s.identity, credential->identityCookie, req.field("Username"));
    if (!r) return reply.json(200, errorText(r.error()));
    reply.json(200, envelope("Done", "disableUser", 1000));
  };
}

Handler dnsrecordadd(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    Result<RpcReply> r = dnsRecordAdd(*s.identity, credential->identityCookie, s.settings.DNSZone,
                                      req.field("recordName"), req.field("record"));
    if (!r) return reply.json(400, errorText(r.error()));
    reply.json(200, envelope("Done", "dnsrecordadd", 1000));
  };
}

Handler forgetpassword(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    constexpr const char* kOrigin = "forgetpassword";
    auto credential = credentialOf(s.keys, req, reply);
    if (!credential) return;
    std::optional<UserSearch> by = searchOf(req.field("type"));
    if (!by) return reply.json(404, envelope("unknown requested type", kOrigin, 1001));

    Result<RpcReply> r = userFind(*s.identity, credential->identityCookie, *by, req.field("data"));
    if (!r) printLine("forgetpassword: identity server not reached: " + r.error().text);
    FoundUser found = r ? foundUser(r.value()) : FoundUser{};
    printLine("find in forgetpass : " + std::to_string(found.count));
    if (found.count != 1 || found.uid.empty() || found.mail.empty())
      return reply.json(404, envelope("Something goes wrong", kOrigin, 1001));

    Result<std::string> link = s.store->setResetKey(linkKey(s, req), found.uid);
    if (!link) {
      printLine("forgetpassword: reset link not stored: " + link.error().text);
      return reply.json(404, envelope("Error in DB Layer", kOrigin, 1001));
    }
    s.mail->post({"Your temporary link is :\r\n " + resetLink(s, "https://", link.value()),
                  "ResetPassword Link",
                  found.mail,
                  {}});
    reply.json(404, envelope("You will receive an email with a link to reset your password",
                             kOrigin, 1000));
  };
}

Handler resetUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    const std::string expiry = passwordExpiryDate(std::time(nullptr));
    const std::string key = req.field("key");
    Result<ResetLink> link = s.store->getResetKey(key);
    // A link that cannot be read is an outage, not an expired link.
    if (!link) {
      printLine("resetUser: reset link not read: " + link.error().text);
      return reply.json(503, envelope("Error in DB Layer", "resetUser", 1001));
    }
    if (link->payload.size() < 5) return linkExpired(reply);
    Result<bool> held = s.store->claimResetKey(key);
    if (!held) {
      printLine("resetUser: reset link not taken: " + held.error().text);
      return reply.json(503, envelope("Error in DB Layer", "resetUser", 1001));
    }
    if (!held.value()) return linkExpired(reply);

    if (changePassword(s, req, link->payload, link->user, expiry, reply)) {
      Result<Unit> spent = s.store->expireResetKey(link->user);
      if (!spent) printLine("resetUser: links of a reset user not spent: " + spent.error().text);
    } else {
      Result<Unit> back = s.store->releaseResetKey(key);
      if (!back) printLine("resetUser: reset link not given back: " + back.error().text);
    }
  };
}

Handler verifyUser(const Services& s) {
  return [&s](Request& req, Reply& reply) {
    constexpr const char* kOrigin = "VerifyUser";
    const std::string name = req.field("Username");
    if (name.empty()) return reply.json(404, Json("User NOT Found"));
    Result<IdentityLogin> login = adminLogin(s, req);
    if (!login) return noReply(reply, kOrigin, login.error());
    printLine("verifyUser: administrative login status " + std::to_string(login->status));
    if (login->status != 200) return reply.json(404, envelope("User Found", kOrigin, 1001));
    if (login->cookie.empty()) {
      printLine("verifyUser: the administrative login brought no session cookie");
      return reply.json(502, envelope("Administrative login refused", kOrigin, 1001));
    }
    Result<UserRecord> user = userShow(*s.identity, login->cookie, name);
    if (!user) return noReply(reply, kOrigin, user.error());
    printLine("verifyUser: user_show value " + Json(user->value).dump() +
              (user->error ? ", " + describe(*user->error) : ""));
    if (user->value == name) return reply.json(404, envelope("User Found", kOrigin, 1001));
    reply.json(200, envelope("User Not Found", kOrigin, 1000));
  };
}

Handler SSHKeyGen(const Services& s) {
  return [&s](Request&, Reply& reply) {
    Answer a = keyPairAnswer(s);
    reply.json(a.status, a.body);
  };
}

}  // namespace quillon::routes
