// The pieces of the identity-server exchange that need no network: the
// command envelope, the versions and the lenient reading of replies.
#include "identity/identity_client.h"

#include <algorithm>
#include <cctype>

namespace quillon {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string valueText(const lenient::Doc& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) return lenient::text(v, "__datetime__");
  return "";
}

}  // namespace

std::string describe(const RpcError& error) { return error.name + ": " + error.message; }

Attributes Attributes::from(const lenient::Doc& entry) {
  Attributes a;
  if (!entry.is_object()) return a;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    std::vector<std::string> values;
    if (it->is_array()) {
      for (const auto& v : *it) values.push_back(valueText(v));
    } else if (it->is_string()) {
      values.push_back(it->get<std::string>());
    } else {
      continue;
    }
    // When two names differ only in case, the lower-case one (FreeIPA's own
    // spelling) wins.
    std::string name = lower(it.key());
    if (name == it.key())
      a.values_[name] = std::move(values);
    else
      a.values_.emplace(std::move(name), std::move(values));
  }
  return a;
}

bool Attributes::has(std::string_view name) const {
  return values_.find(lower(name)) != values_.end();
}

const std::vector<std::string>& Attributes::all(std::string_view name) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(lower(name));
  return it == values_.end() ? kNone : it->second;
}

std::string Attributes::first(std::string_view name) const {
  const auto& v = all(name);
  return v.empty() ? "" : v.front();
}

std::string commandVersion(const std::string& method) {
  return method == "user_show" ? "2.215" : "2.235";
}

Json rpcEnvelope(const std::string& method, const Json& positional, const Json& options) {
  Json opts = options.is_object() ? options : Json::object();
  if (!opts.contains("version")) opts["version"] = commandVersion(method);
  Json body;
  body["id"] = 0;
  body["method"] = method;
  body["params"] = Json::array({positional.is_array() ? positional : Json::array(), opts});
  return body;
}

RpcReply decodeRpcReply(int status, const std::string& body) {
  RpcReply r;
  r.status = status;
  lenient::Doc doc = lenient::parse(body);
  if (!doc.is_object()) return r;
  r.result = lenient::at(doc, "result");
  const lenient::Doc& err = lenient::at(doc, "error");
  // Only a null (or absent) "error" is a success and only an object a
  // refusal; any other "error" is no reply of the server's shape. Its
  // result is kept all the same, for the readers that take what decodes.
  if (!err.is_null() && !err.is_object()) return r;
  r.readable = true;
  if (err.is_object()) {
    r.error = RpcError{lenient::integer(err, "code"), lenient::text(err, "name"),
                       lenient::text(err, "message")};
  }
  return r;
}

UserRecord decodeUserRecord(const RpcReply& reply) {
  UserRecord u;
  u.readable = reply.readable;
  u.error = reply.error;
  u.attributes = Attributes::from(lenient::at(reply.result, "result"));
  u.summary = lenient::text(reply.result, "summary");
  u.value = lenient::text(reply.result, "value");
  return u;
}

Result<UserRecord> userShow(IdentityClient& client, const std::string& cookie,
                            const std::string& username) {
  Json options;
  options["all"] = true;
  Result<RpcReply> r = client.call(cookie, "user_show", Json::array({username}), options);
  if (!r) return r.error();
  return decodeUserRecord(r.value());
}

}  // namespace quillon
