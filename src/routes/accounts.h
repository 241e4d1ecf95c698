// The account routes: creation and maintenance by administrators, the
// password reset, DNS records and SSH key pairs. Replies use the envelope
// {message, origin, code}; an identity server that gives no reply at all
// is answered 502 with the route's origin and code 1001 unless a route says
// otherwise below.
#pragma once

#include <ctime>
#include <string>

#include "identity/account_commands.h"
#include "routes/answer.h"
#include "routes/services.h"

namespace quillon {

// POST "/addUser": "user_add/1" then "group_add_member/1" (svcaccounts).
// 200 "Done, Reset Link was sent to your email" (origin "addUser") after a
// reset link is stored and the welcome mail is handed to the mail workers;
// 404 "<name>: <message>" with the error's code (origin "AddUser") when
// refused; 400 text "Error of error!!" when the reply is unreadable; 503
// "Error in DB Layer" when the link cannot be stored.
Answer answerAddUser(const Services& services, const Caller& caller, const NewAccount& account);
// POST "/editUser": "user_mod/1" with every attribute. 200 "Done", 404 the
// refusal, 400 text "Error of error!!" (origin "editUser").
Answer answerEditUser(const Services& services, const Caller& caller, const AccountEdit& edit);
// POST "/showUser" (field `username`): the user's six attributes, a missing
// one as ""; 500 "Error in Showing User" for a refused or unreadable reply.
Answer answerShowUser(const Services& services, const Caller& caller, const std::string& username);
// POST "/disableUser": 200 "Done" for any reply; no reply at all is 200
// with the JSON string "Error" + the failure.
Answer answerDisableUser(const Services& services, const Caller& caller,
                         const std::string& username);
// What a password reset brings: the link's key, the new password, and the
// client's address for the audit line of an administrative login.
struct PasswordReset {
  std::string key;
  std::string password;
  std::string clientAddress;
};

// POST "/resetUser" (fields `key`, `Password`): redeems a reset link with
// the administrator session it carries, or a fresh administrative login
// when that session has ended (401). 200 "Done" once the password and its
// expiry are set, and every link of the user is spent; 200 "Link has been
// expired" (1001) for a link that is spent, expired, never issued or being
// redeemed right now. A refused password change answers as editUser's
// refusal (origin "resetUser") and the link stays usable; so it does for
// every failure: 400 "Error…" (JSON string) when either change got no
// reply, 400 text "Error of error!!" for an unreadable reply, 502 when no
// administrative session can be had, 503 "Error in DB Layer" (1001) when
// the link cannot be read or held for a database failure.
Answer answerResetUser(const Services& services, const PasswordReset& reset);
// GET "/verifyUser" (field `Username`): whether the name exists, asked
// with the administrative account (audited as a login from
// `clientAddress`). 404 JSON string "User NOT Found" for an
// empty name; 404 "User Found" (1001) when it exists or the login is
// refused; 200 "User Not Found" (1000) otherwise (origin "VerifyUser").
Answer answerVerifyUser(const Services& services, const std::string& name,
                        const std::string& clientAddress);
// POST "/dnsrecordadd": an A record in DNSZone. 200 "Done" for any reply;
// 400 JSON string "Error" + the failure when there is none.
Answer answerDnsRecordAdd(const Services& services, const Caller& caller,
                          const std::string& recordName, const std::string& record);
// POST "/forgetpassword" (fields `type` 1 mail, 2 text, 3 mobile; `data`):
// mails a reset link to the one user found. Always HTTP 404; `code` 1000
// "You will receive an email with a link to reset your password", 1001
// "Something goes wrong" (no single match, no reply), "unknown requested
// type" or "Error in DB Layer" (the link cannot be stored).
Answer answerForgetPassword(const Services& services, const Caller& caller, const std::string& type,
                            const std::string& data);
// GET "/SSHKeyGen": a new RSA key pair in KeyPairDir, mailed (public file,
// then private) to KeyPairRecipient on the request's thread; 200 with the
// public key's PEM text. 502 (code 1001) when the mail fails and 500 when
// no key can be made; the private key is never in a reply.
Answer answerSshKeyGen(const Services& services);

// The new password's expiry: the local calendar date 60 days after
// `arrival`, as "YYYY-MM-DDZ".
std::string passwordExpiryDate(std::time_t arrival);

namespace routes {
RouteAnswer addUser(const Services& services);
RouteAnswer editUser(const Services& services);
RouteAnswer showUser(const Services& services);
RouteAnswer disableUser(const Services& services);
RouteAnswer resetUser(const Services& services);
RouteAnswer verifyUser(const Services& services);
RouteAnswer dnsrecordadd(const Services& services);
RouteAnswer forgetpassword(const Services& services);
RouteAnswer SSHKeyGen(const Services& services);
}  // namespace routes

}  // namespace quillon
