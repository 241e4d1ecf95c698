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

namespace quillon {
namespace {

constexpr const char* kUnreachable = "Identity server cannot be reached";
// A reset link lives an hour (setResetKey); its mail is tried as long.
constexpr int kLinkSeconds = 3600;

// The failure text goes only to the log; the client gets the fixed sentence and the route's
// origin.
Answer noReply(const char* origin, const Error& error) {
  printLine(std::string(origin) + ": identity server not reached: " + error.text);
  return {502, envelope(kUnreachable, origin, 1001)};
}

// The code sent is the identity server's own error number, not 1001, so a client can tell one
// refusal from another.
Answer refused(const RpcError& error, const char* origin) {
  return {404, envelope(describe(error), origin, static_cast<int>(error.code))};
}

// Plain text without an envelope, used once a reply is known to be neither a refusal nor a
// success.
Answer unreadable() { return textAnswer(400, "Error of error!!"); }

// The JSON string "Error" followed by the failure, as some routes answer a
// missing reply.
Json errorText(const Error& error) { return Json("Error" + error.text); }

// The caller's claims as one JSON object, sealed: the key a reset link is
// stored with.
std::string linkKey(const Services& s, const Caller& caller) {
  // The replace handler keeps dump from throwing when a claim holds invalid UTF-8: bad bytes
  // become the replacement character and sealing goes on.
  return encrypt(s.keys.cipherKey,
                 caller.claims.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string resetLink(const Services& s, const std::string& scheme, const std::string& shortLink) {
  return scheme + s.settings.PortalHost + "/reset/" + shortLink;
}

// Logs in with the administrative account; the attempt is audited like a
// login of the client's own.
Result<IdentityLogin> adminLogin(const Services& s, const std::string& clientAddress) {
  // Written before the login is tried, so a failed attempt leaves an audit line as well.
  audit("Recieved Login request from: " + clientAddress);
  return s.identity->loginPassword(s.settings.IPAAdminUser, s.settings.IPAAdminPassword);
}

// The administrator's identity cookie sealed in a link's key: its claims'
// IPAToken, unsealed. "" when the key does not hold one.
std::string cookieInLinkKey(const Services& s, const std::string& key) {
  lenient::Doc claims;
  // The check accepts a decrypted text only when it parses as a JSON object, and leaves that parse
  // in `claims`. Read `claims` only after `payload` is known to be set, since a rejected text
  // overwrites it too.
  std::optional<std::string> payload =
      decryptAny(s.keys.cipherKey, s.keys.previousCipherKeys, key, [&claims](const std::string& t) {
        claims = lenient::parse(t);
        return claims.is_object();
      });
  if (!payload) return "";
  // The token is sealed a second time inside the claims, so it needs its own opening. A failure
  // gives "", and changePassword still tries the change with that empty cookie.
  return openCredentialText(s.keys, lenient::text(claims, "IPAToken")).value_or("");
}

// The status is 200 and only code 1001 marks the failure. A payload too short and a hold that was
// not granted both answer this way, so the client cannot tell them apart.
Answer linkExpired() { return {200, envelope("Link has been expired", "resetUser", 1001)}; }

// Sets the password and its expiry for `user`: the answer, and whether
// both were sent and the password change succeeded (the link is then
// spent).
std::pair<Answer, bool> changePassword(const Services& s, const PasswordReset& reset,
                                       const std::string& adminKey, const std::string& user,
                                       const std::string& expiry) {
  std::string cookie = cookieInLinkKey(s, adminKey);
  Result<RpcReply> changed = setPassword(*s.identity, cookie, user, reset.password);
  // Only a 401 leads to a fresh login, and only once: whatever the second attempt brings is judged
  // by the checks below.
  if (changed && changed->status == 401) {
    // The stored session has ended (the identity server ends idle ones
    // long before a link's hour is up).
    Result<IdentityLogin> login = adminLogin(s, reset.clientAddress);
    if (!login) return {noReply("resetUser", login.error()), false};
    // A 200 without a cookie counts as a refusal, because the retry would have no session to run
    // under.
    if (login->status != 200 || login->cookie.empty()) {
      printLine("resetUser: administrative login refused, status " + std::to_string(login->status));
      return {{502, envelope("Administrative login refused", "resetUser", 1001)}, false};
    }
    // The variable itself is replaced because the expiry change further down must run under the
    // session that worked, not the ended one.
    cookie = login->cookie;
    changed = setPassword(*s.identity, cookie, user, reset.password);
  }
  // The order matters: a missing reply has to be ruled out before `changed` is dereferenced, and a
  // refusal before the success test, or its error text would be lost to the unreadable answer.
  if (!changed) return {{400, errorText(changed.error())}, false};
  if (changed->refused()) return {refused(*changed->error, "resetUser"), false};
  if (!changed->succeeded()) return {unreadable(), false};
  // A reply of any kind is enough here. With none, the password is already changed but the link is
  // given back, so the same reset can be repeated.
  Result<RpcReply> dated = setPasswordExpiry(*s.identity, cookie, user, expiry);
  if (!dated) return {{400, errorText(dated.error())}, false};
  return {{200, envelope("Done", "resetUser", 1000)}, true};
}

// A decimal integer with nothing around it, as forgetpassword's `type`.
std::optional<UserSearch> searchOf(const std::string& type) {
  // A single leading sign is skipped, so "+2" and "002" both give 2, while "" and "+" have no
  // digits and stop here. At most nine digits pass, which keeps stol from overflowing even where
  // long has 32 bits.
  size_t start = !type.empty() && (type[0] == '+' || type[0] == '-') ? 1 : 0;
  if (start == type.size() || type.size() - start > 9) return std::nullopt;
  // stol alone would skip leading spaces and ignore trailing text, so "2x" would read as 2; this
  // loop turns it away.
  for (size_t i = start; i < type.size(); ++i)
    if (type[i] < '0' || type[i] > '9') return std::nullopt;
  long n = std::stol(type);
  if (n < 1 || n > 3) return std::nullopt;
  // The cast relies on UserSearch being numbered as the route's `type` is, 1 to 3.
  return static_cast<UserSearch>(n);
}

}  // namespace

std::string passwordExpiryDate(std::time_t arrival) {
  std::tm tm{};
  localtime_r(&arrival, &tm);
  // The day may run past the end of the month, and mktime carries it over: 15 January becomes day
  // 75, which is 16 March in a common year and 15 March in a leap year.
  tm.tm_mday += 60;
  // Lets mktime work out daylight saving for the later date. Keeping the arrival's flag could
  // shift the time by an hour and, near midnight, the date by a day.
  tm.tm_isdst = -1;
  std::time_t later = std::mktime(&tm);
  std::tm out{};
  localtime_r(&later, &out);
  // "YYYY-MM-DDZ" takes 11 characters and the terminator, so 16 is enough for four-digit years.
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%dZ", &out);
  return text;
}

Answer answerAddUser(const Services& s, const Caller& caller, const NewAccount& account) {
  const std::string key = linkKey(s, caller);
  const std::string& cookie = caller.credential.identityCookie;
  Result<RpcReply> added = userAdd(*s.identity, cookie, account);
  (void)groupAddMember(*s.identity, cookie, "svcaccounts", account.Username);
  // From here the answer follows the account creation alone, checked in the same order as in
  // changePassword.
  if (!added) return noReply("addUser", added.error());
  if (added->refused()) return refused(*added->error, "AddUser");
  if (!added->succeeded()) return unreadable();

  // The account exists by now, and a failure to store the link or queue the mail does not remove
  // it.
  Result<std::string> link = s.store->setResetKey(key, account.Username);
  if (!link) {
    printLine("addUser: reset link not stored: " + link.error().text);
    return databaseFailed("addUser");
  }
  Result<Unit> queued = s.mail->post({"Welcome to Quillon\r\n Your temporary link is :\r\n " +
                                          resetLink(s, "http://", link.value()),
                                      "Welcome to Quillon",
                                      account.mail,
                                      {}},
                                     kLinkSeconds);
  // The client gets the same answer as for a link that was not stored; the log line tells the two
  // apart.
  if (!queued) {
    printLine("addUser: welcome mail not queued: " + queued.error().text);
    return databaseFailed("addUser");
  }
  return {200, envelope("Done, Reset Link was sent to your email", "addUser", 1000)};
}

Answer answerEditUser(const Services& s, const Caller& caller, const AccountEdit& edit) {
  // Runs under the caller's own session, so the identity server judges the change by the caller's
  // rights, not the administrative account's.
  Result<RpcReply> changed = userMod(*s.identity, caller.credential.identityCookie, edit);
  if (!changed) return noReply("editUser", changed.error());
  if (changed->refused()) return refused(*changed->error, "editUser");
  if (!changed->succeeded()) return unreadable();
  return {200, envelope("Done", "editUser", 1000)};
}

Answer answerShowUser(const Services& s, const Caller& caller, const std::string& username) {
  Result<UserRecord> user = userShow(*s.identity, caller.credential.identityCookie, username);
  if (!user) return noReply("showUser", user.error());
  // A refusal and an unreadable reply share one answer, so an unknown user is not told apart from
  // a garbled reply.
  if (!user->readable || user->error)
    return {500, envelope("Error in Showing User", "showUser", 1001)};
  const Attributes& a = user->attributes;
  Json message = Json::object();
  // The keys on the left are what clients read, uneven spelling included, and the names on the
  // right are the identity server's. Two pairs are not obvious: PhoneNo. comes from `mobile` and
  // NationalID from `pager`.
  message["Username"] = a.first("uid");
  message["Firstname"] = a.first("givenname");
  message["LastName"] = a.first("sn");
  message["PhoneNo."] = a.first("mobile");
  message["NationalID"] = a.first("pager");
  message["email"] = a.first("mail");
  Json body = Json::object();
  // The message is an object here rather than a sentence, so the body is built in place instead of
  // through envelope.
  appendOutcome(body, std::move(message), "showUser", 1000);
  return {200, std::move(body)};
}

Answer answerDisableUser(const Services& s, const Caller& caller, const std::string& username) {
  Result<RpcReply> r = userDisable(*s.identity, caller.credential.identityCookie, username);
  // Both outcomes have status 200, so only the body's shape differs: a bare JSON string here, an
  // envelope below.
  if (!r) return {200, errorText(r.error())};
  return {200, envelope("Done", "disableUser", 1000)};
}

Answer answerDnsRecordAdd(const Services& s, const Caller& caller, const std::string& recordName,
                          const std::string& record) {
  // The zone comes from the settings, so a caller chooses only the name and value within it.
  Result<RpcReply> r = dnsRecordAdd(*s.identity, caller.credential.identityCookie,
                                    s.settings.DNSZone, recordName, record);
  if (!r) return {400, errorText(r.error())};
  return {200, envelope("Done", "dnsrecordadd", 1000)};
}

Answer answerForgetPassword(const Services& s, const Caller& caller, const std::string& type,
                            const std::string& data) {
  constexpr const char* kOrigin = "forgetpassword";
  // Checked before the search, so an unknown type costs no call to the identity server.
  std::optional<UserSearch> by = searchOf(type);
  if (!by) return {404, envelope("unknown requested type", kOrigin, 1001)};

  Result<RpcReply> r = userFind(*s.identity, caller.credential.identityCookie, *by, data);
  if (!r) printLine("forgetpassword: identity server not reached: " + r.error().text);
  // With no reply an empty record stands in, and the check below turns it away like a search
  // without a match.
  FoundUser found = r ? foundUser(r.value()) : FoundUser{};
  printLine("find in forgetpass : " + std::to_string(found.count));
  // Exactly one match is required because the link resets one account: two users sharing a mobile
  // number get no link. The uid is needed to store the link and the address to send it.
  if (found.count != 1 || found.uid.empty() || found.mail.empty())
    return {404, envelope("Something goes wrong", kOrigin, 1001)};

  // Stored under the uid the server returned, not under `data`, which may be a mail address or a
  // phone number.
  Result<std::string> link = s.store->setResetKey(linkKey(s, caller), found.uid);
  if (!link) {
    printLine("forgetpassword: reset link not stored: " + link.error().text);
    return {404, envelope("Error in DB Layer", kOrigin, 1001)};
  }
  Result<Unit> queued =
      s.mail->post({"Your temporary link is :\r\n " + resetLink(s, "https://", link.value()),
                    "ResetPassword Link",
                    found.mail,
                    {}},
                   kLinkSeconds);
  if (!queued) {
    printLine("forgetpassword: reset mail not queued: " + queued.error().text);
    return {404, envelope("Error in DB Layer", kOrigin, 1001)};
  }
  return {404,
          envelope("You will receive an email with a link to reset your password", kOrigin, 1000)};
}

Answer answerResetUser(const Services& s, const PasswordReset& reset) {
  // Taken before any call to the store or the identity server, so a slow redemption near midnight
  // does not move the date.
  const std::string expiry = passwordExpiryDate(std::time(nullptr));
  Result<ResetLink> link = s.store->getResetKey(reset.key);
  // A link that cannot be read is an outage, not an expired link.
  if (!link) {
    printLine("resetUser: reset link not read: " + link.error().text);
    return databaseFailed("resetUser");
  }
  // Ends before a hold is taken, so there is nothing to give back.
  if (link->payload.size() < 5) return linkExpired();
  // Two requests can both read the link above, but only the one that gets true goes on. After that
  // the hold must end in expireResetKey or releaseResetKey, so add no early return between here
  // and the branches below.
  Result<bool> held = s.store->claimResetKey(reset.key);
  if (!held) {
    printLine("resetUser: reset link not taken: " + held.error().text);
    return databaseFailed("resetUser");
  }
  if (!held.value()) return linkExpired();

  auto [answer, changed] = changePassword(s, reset, link->payload, link->user, expiry);
  if (changed) {
    // Spends by user rather than by key, which also ends any other link mailed to the same
    // account. A failure is only logged, since the password has already changed.
    Result<Unit> spent = s.store->expireResetKey(link->user);
    if (!spent) printLine("resetUser: links of a reset user not spent: " + spent.error().text);
  } else {
    // Gives back this one link by its key, so its holder can try again after a refused password or
    // an outage.
    Result<Unit> back = s.store->releaseResetKey(reset.key);
    if (!back) printLine("resetUser: reset link not given back: " + back.error().text);
  }
  return answer;
}

Answer answerVerifyUser(const Services& s, const std::string& name,
                        const std::string& clientAddress) {
  constexpr const char* kOrigin = "VerifyUser";
  if (name.empty()) return {404, Json("User NOT Found")};
  Result<IdentityLogin> login = adminLogin(s, clientAddress);
  if (!login) return noReply(kOrigin, login.error());
  printLine("verifyUser: administrative login status " + std::to_string(login->status));
  // A refused login answers like an existing name; "User Not Found" is given only after a lookup
  // brought a reply.
  if (login->status != 200) return {404, envelope("User Found", kOrigin, 1001)};
  if (login->cookie.empty()) {
    printLine("verifyUser: the administrative login brought no session cookie");
    return {502, envelope("Administrative login refused", kOrigin, 1001)};
  }
  Result<UserRecord> user = userShow(*s.identity, login->cookie, name);
  if (!user) return noReply(kOrigin, user.error());
  printLine("verifyUser: user_show value " + Json(user->value).dump() +
            (user->error ? ", " + describe(*user->error) : ""));
  // The name counts as existing when the reply's value equals it byte for byte; an error in the
  // reply only reaches the log line.
  if (user->value == name) return {404, envelope("User Found", kOrigin, 1001)};
  return {200, envelope("User Not Found", kOrigin, 1000)};
}

Answer answerSshKeyGen(const Services& s) {
  Result<KeyPairPem> pem = generateKeyPair();
  if (!pem) {
    printLine("Cannot generate RSA key");
    return {500, envelope("Cannot generate RSA key", "SSHKeyGen", 1001)};
  }
  KeyPairFiles files = saveKeyPair(s.settings.KeyPairDir, pem.value());
  // Problems with saving are printed and do not end the request; the mail below decides the
  // answer.
  for (const std::string& line : files.problems) printLine(line);
  // Sent directly instead of being queued as the reset mails are, so the outcome is known before
  // the client is answered.
  Result<Unit> mailed = s.mailer->sendMail({"Generated SSH Key pairs is attached to this email",
                                            "Quillon KeyPair",
                                            s.settings.KeyPairRecipient,
                                            {files.publicPath, files.privatePath}});
  if (!mailed) {
    // The report gets the recipient alone, with text, subject and attachments left empty, so the
    // key files' paths are not passed on.
    reportMailFailure({"", "", s.settings.KeyPairRecipient, {}}, mailed.error().text);
    return {502, envelope("Key pair could not be mailed", "SSHKeyGen", 1001)};
  }
  return {200, envelope(pem->publicPem, "SSHKeyGen", 1000)};
}

namespace routes {

RouteAnswer addUser(const Services& s) {
  // The handler keeps a reference to the services, as do the others below, so they must outlive
  // every handler made here.
  return [&s](const Request& req, const Caller& caller) {
    // The values fill NewAccount by position. The form fields are all passed alike, so two swapped
    // lines could still compile and store data under the wrong attribute.
    return answerAddUser(
        s, caller,
        {req.field("Username"), req.field("Fname"), req.field("Lname"), req.field("FullName"),
         req.field("displayname"), req.field("krbpasswordexpiration"), req.field("mail"),
         req.field("telephonenumber"), req.field("mobile"), req.field("nationalID")});
  };
}

RouteAnswer editUser(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    // Also filled by position, but AccountEdit takes neither `displayname` nor
    // `krbpasswordexpiration`, so the list cannot be copied from addUser.
    return answerEditUser(s, caller,
                          {req.field("Username"), req.field("Fname"), req.field("Lname"),
                           req.field("FullName"), req.field("mail"), req.field("telephonenumber"),
                           req.field("mobile"), req.field("nationalID")});
  };
}

RouteAnswer showUser(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    // This route reads `username` in lower case, while disableUser and verifyUser read `Username`.
    return answerShowUser(s, caller, req.field("username"));
  };
}

RouteAnswer disableUser(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerDisableUser(s, caller, req.field("Username"));
  };
}

RouteAnswer dnsrecordadd(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    return answerDnsRecordAdd(s, caller, req.field("recordName"), req.field("record"));
  };
}

RouteAnswer forgetpassword(const Services& s) {
  return [&s](const Request& req, const Caller& caller) {
    // `type` is handed over as raw text; searchOf does the checking.
    return answerForgetPassword(s, caller, req.field("type"), req.field("data"));
  };
}

RouteAnswer resetUser(const Services& s) {
  // The caller is ignored because the link brings the claims to act with; the address serves the
  // audit line if a fresh login is needed.
  return [&s](const Request& req, const Caller&) {
    return answerResetUser(s, {req.field("key"), req.field("Password"), req.RealIP});
  };
}

RouteAnswer verifyUser(const Services& s) {
  // The caller is ignored here too, as the lookup runs under the administrative account.
  return [&s](const Request& req, const Caller&) {
    return answerVerifyUser(s, req.field("Username"), req.RealIP);
  };
}

RouteAnswer SSHKeyGen(const Services& s) {
  return [&s](const Request&, const Caller&) { return answerSshKeyGen(s); };
}

}  // namespace routes
}  // namespace quillon
