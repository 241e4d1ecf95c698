// The identity-server commands of account administration, the password
// reset and DNS records: each builds its positional arguments and options
// in the order the server is sent them (every value a JSON string written
// by the JSON library, "version" last) and returns the decoded reply.
// Errors are those of IdentityClient::call: no reply at all.
#pragma once

#include <string>

#include "base/result.h"
#include "identity/identity_client.h"

namespace quillon {

// A new account as an administrator fills it in.
struct NewAccount {
  std::string Username;
  std::string Fname;
  std::string Lname;
  std::string FullName;
  std::string displayname;
  std::string krbpasswordexpiration;
  std::string mail;
  std::string telephonenumber;
  std::string mobile;
  std::string nationalID;  // kept in the "pager" attribute
};

// The attributes an edit sends, every one of them always (empty as "").
struct AccountEdit {
  std::string Username;
  std::string Fname;
  std::string Lname;
  std::string FullName;
  std::string mail;
  std::string telephonenumber;
  std::string mobile;
  std::string nationalID;
};

// How forgetpassword searches: by mail address, by search text, by mobile.
enum class UserSearch { kMail = 1, kText = 2, kMobile = 3 };

// "user_add/1": login shell "/usr/sbin/nologin", a random password, group
// number "599200001".
Result<RpcReply> userAdd(IdentityClient& ipa, const std::string& cookie, const NewAccount& a);
// "group_add_member/1" of one user.
Result<RpcReply> groupAddMember(IdentityClient& ipa, const std::string& cookie,
                                const std::string& group, const std::string& user);
// "user_mod/1" with cn, givenname, mail, mobile, pager, sn, telephonenumber.
Result<RpcReply> userMod(IdentityClient& ipa, const std::string& cookie, const AccountEdit& e);
// "user_mod/1" with "userpassword".
Result<RpcReply> setPassword(IdentityClient& ipa, const std::string& cookie,
                             const std::string& user, const std::string& password);
// "user_mod/1" with "krbpasswordexpiration".
Result<RpcReply> setPasswordExpiry(IdentityClient& ipa, const std::string& cookie,
                                   const std::string& user, const std::string& date);
// "user_disable/1".
Result<RpcReply> userDisable(IdentityClient& ipa, const std::string& cookie,
                             const std::string& user);
// "user_find/1" by the given search.
Result<RpcReply> userFind(IdentityClient& ipa, const std::string& cookie, UserSearch by,
                          const std::string& data);
// "dnsrecord_add/1" of an A record `name` -> `address` in `zone` (raw).
Result<RpcReply> dnsRecordAdd(IdentityClient& ipa, const std::string& cookie,
                              const std::string& zone, const std::string& name,
                              const std::string& address);

// What forgetpassword reads from a "user_find" reply: the match count
// (0 for a refused or unreadable reply) and the first entry's first uid
// and first mail.
struct FoundUser {
  int64_t count = 0;
  std::string uid;
  std::string mail;
};
FoundUser foundUser(const RpcReply& reply);

}  // namespace quillon
