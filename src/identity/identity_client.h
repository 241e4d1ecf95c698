// The identity server (FreeIPA) as this API sees it: the password login and
// JSON-RPC commands, with plain records for what the handlers read. The
// HTTPS implementation sits in identity_http.cpp; handlers and tests take
// the interface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reply.h"
#include "base/lenient.h"
#include "base/result.h"
#include "transport/outbound.h"

namespace quillon {

// The reply to a password login.
struct IdentityLogin {
  int status = 0;      // 200 means the password was accepted
  std::string cookie;  // the first Set-Cookie value, exactly as received ("" when none)
};

// A refused command: the reply's "error" object.
struct RpcError {
  int64_t code = 0;
  std::string name;
  std::string message;
};

// "name: message", the form in which refusals are passed on to clients.
std::string describe(const RpcError& error);

// The reply to one command, decoded leniently.
struct RpcReply {
  int status = 0;                 // HTTP status (a refusal still comes with 200)
  bool readable = false;          // a JSON object whose "error" is null, absent or an object
  std::optional<RpcError> error;  // set when "error" is an object
  lenient::Doc result;            // the "result" member as sent, null when absent

  bool succeeded() const { return readable && !error; }
  bool refused() const { return readable && error.has_value(); }
};

// An entry's attributes: each one's values as texts, names in lower case so
// that lookups ignore letter case. A date value ({"__datetime__": t}) reads
// as t, a lone string as one value, any other value as "".
class Attributes {
 public:
  static Attributes from(const lenient::Doc& entry);
  bool has(std::string_view name) const;
  // All values; an empty list when absent.
  const std::vector<std::string>& all(std::string_view name) const;
  // The first value; "" when absent or empty.
  std::string first(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The record of "user_show": the user's attributes with the summary and
// value of the reply, as far as they decode; a refusal (its result is null)
// or a body that is no JSON object leaves them empty.
struct UserRecord {
  bool readable = false;  // as RpcReply::readable
  std::optional<RpcError> error;
  Attributes attributes;  // "result"."result"
  std::string summary;    // "result"."summary"
  std::string value;      // "result"."value", the user name
};

class IdentityClient {
 public:
  virtual ~IdentityClient() = default;

  // POST URL/ipa/session/login_password with the form body
  // "password=…&user=…". Errors: kBadRequest when URL is unusable,
  // kUnreachable when no reply was had. Any status is a reply.
  virtual Result<IdentityLogin> loginPassword(const std::string& user,
                                              const std::string& password) = 0;

  // POST URL/ipa/session/json with `cookie` as Cookie and the envelope of
  // rpcEnvelope(). Errors as for loginPassword; a refusal is a reply.
  virtual Result<RpcReply> call(const std::string& cookie, const std::string& method,
                                const Json& positional, const Json& options) = 0;
};

// The "version" option each command is sent with ("2.215" for user_show,
// "2.235" for the others).
std::string commandVersion(const std::string& method);

// {"id":0,"method":method,"params":[positional, options + "version"]}; the
// version is added after the caller's options unless they already hold one.
Json rpcEnvelope(const std::string& method, const Json& positional, const Json& options);

// Decodes a command reply; never throws.
RpcReply decodeRpcReply(int status, const std::string& body);
UserRecord decodeUserRecord(const RpcReply& reply);

// "user_show" of `username` with {"all": true}. Fails only when no reply
// was had; a refusal comes back as a record with `error` set.
Result<UserRecord> userShow(IdentityClient& client, const std::string& cookie,
                            const std::string& username);

// The HTTPS implementation: every exchange goes through `http` (TLS
// verification and timeouts are its), addressing `url` (the URL setting).
std::shared_ptr<IdentityClient> makeIdentityClient(const std::string& url,
                                                   std::shared_ptr<HttpClient> http);

}  // namespace quillon
