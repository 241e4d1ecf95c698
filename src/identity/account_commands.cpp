// The account commands. Options are ordered JSON objects, so they leave in
// the order they are written here; the envelope adds "version" after them.
#include "identity/account_commands.h"

namespace quillon {
namespace {

// Turns account, group and DNS operations into a command name, positional arguments and an options
// object, and hands them to IdentityClient::call with the caller's cookie. The call's result goes
// back as it came, so callers deal with errors and refusals. Nothing is kept between calls. The
// helper here wraps a value in a one-element array, "ann" becoming ["ann"], and foundUser reduces
// a search reply to a count and one user.
Json one(const std::string& value) { return Json::array({value}); }

}  // namespace

Result<RpcReply> userAdd(IdentityClient& ipa, const std::string& cookie, const NewAccount& a) {
  Json o = Json::object();
  o["givenname"] = a.Fname;
  o["sn"] = a.Lname;
  o["cn"] = a.FullName;
  o["displayname"] = a.displayname;
  o["loginshell"] = "/usr/sbin/nologin";
  o["krbpasswordexpiration"] = a.krbpasswordexpiration;
  o["mail"] = a.mail;
  // Sent as the text "true", as gidnumber is sent as text; raw in dnsRecordAdd is a JSON boolean
  // instead.
  o["random"] = "true";
  o["gidnumber"] = "599200001";
  o["telephonenumber"] = a.telephonenumber;
  o["mobile"] = a.mobile;
  o["pager"] = a.nationalID;
  return ipa.call(cookie, "user_add/1", one(a.Username), o);
}

Result<RpcReply> groupAddMember(IdentityClient& ipa, const std::string& cookie,
                                const std::string& group, const std::string& user) {
  Json o = Json::object();
  o["user"] = one(user);
  return ipa.call(cookie, "group_add_member/1", one(group), o);
}

Result<RpcReply> userMod(IdentityClient& ipa, const std::string& cookie, const AccountEdit& e) {
  Json o = Json::object();
  o["cn"] = e.FullName;
  o["givenname"] = e.Fname;
  // Wrapped in an array here, while userAdd sends the same attribute as a plain string; an empty
  // mail leaves as [""].
  o["mail"] = one(e.mail);
  o["mobile"] = one(e.mobile);
  o["pager"] = one(e.nationalID);
  o["sn"] = e.Lname;
  o["telephonenumber"] = one(e.telephonenumber);
  return ipa.call(cookie, "user_mod/1", one(e.Username), o);
}

Result<RpcReply> setPassword(IdentityClient& ipa, const std::string& cookie,
                             const std::string& user, const std::string& password) {
  Json o = Json::object();
  // The only option, so this request carries none of the attributes that userMod sends.
  o["userpassword"] = password;
  return ipa.call(cookie, "user_mod/1", one(user), o);
}

Result<RpcReply> setPasswordExpiry(IdentityClient& ipa, const std::string& cookie,
                                   const std::string& user, const std::string& date) {
  Json o = Json::object();
  o["krbpasswordexpiration"] = date;
  return ipa.call(cookie, "user_mod/1", one(user), o);
}

Result<RpcReply> userDisable(IdentityClient& ipa, const std::string& cookie,
                             const std::string& user) {
  return ipa.call(cookie, "user_disable/1", one(user), Json::object());
}

Result<RpcReply> userFind(IdentityClient& ipa, const std::string& cookie, UserSearch by,
                          const std::string& data) {
  Json o = Json::object();
  // Only a text search fills this; mail and mobile searches send an empty array and put their
  // value in the options.
  Json positional = Json::array();
  switch (by) {
    case UserSearch::kMail:
      o["mail"] = one(data);
      break;
    case UserSearch::kText:
      positional.push_back(data);
      break;
    case UserSearch::kMobile:
      o["mobile"] = one(data);
      break;
  }
  return ipa.call(cookie, "user_find/1", positional, o);
}

Result<RpcReply> dnsRecordAdd(IdentityClient& ipa, const std::string& cookie,
                              const std::string& zone, const std::string& name,
                              const std::string& address) {
  // The record name travels as an object, so for zone "example.com" and name "www" the positional
  // arguments are ["example.com", {"__dns_name__": "www"}].
  Json record = Json::object();
  record["__dns_name__"] = name;
  Json o = Json::object();
  o["a_part_ip_address"] = address;
  o["raw"] = true;
  return ipa.call(cookie, "dnsrecord_add/1", Json::array({zone, record}), o);
}

FoundUser foundUser(const RpcReply& reply) {
  FoundUser f;
  if (!reply.succeeded()) return f;
  // This is the count the reply states, not the length of the entry list, so it can be above zero
  // while uid and mail stay empty.
  f.count = lenient::integer(reply.result, "count");
  const lenient::Doc& entries = lenient::at(reply.result, "result");
  if (entries.is_array() && !entries.empty()) {
    // With several matches only the first entry is read, so a caller that needs a unique user has
    // to check count as well.
    Attributes first = Attributes::from(entries.front());
    f.uid = first.first("uid");
    f.mail = first.first("mail");
  }
  return f;
}

}  // namespace quillon
