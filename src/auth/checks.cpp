// The login check reads "Bearer <token>" by position, as the clients send
// it; the reason a token is refused is never told. The credential is
// unsealed only for routes that use it, so a route that does not never
// pays for it or prints about it.
#include "auth/checks.h"

#include "auth/token.h"

namespace quillon {
namespace {

std::string textClaim(const Json& claims, const char* name) {
  if (!claims.is_object()) return "";
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : "";
}

// The IPAToken claim without a copy (it is the largest of them), or "".
const std::string& sealedClaim(const Json& claims) {
  static const std::string kNone;
  if (!claims.is_object()) return kNone;
  auto it = claims.find("IPAToken");
  return it != claims.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
}

Checked refused(int status, const char* message) {
  Checked c;
  c.status = status;
  c.message = message;
  return c;
}

}  // namespace

Caller callerOf(Json claims) {
  Caller c;
  c.name = textClaim(claims, "name");
  c.uid = textClaim(claims, "IPAUid");
  auto admin = claims.is_object() ? claims.find("admin") : claims.end();
  c.admin = admin != claims.end() && admin->is_boolean() && admin->get<bool>();
  c.claims = std::move(claims);
  return c;
}

Checked checkCaller(const SessionKeys& keys, Access access, const std::string& authorization,
                    int64_t now) {
  Checked checked;
  if (access == Access::kAnyone) return checked;
  if (authorization.size() <= 7 || authorization.compare(0, 6, "Bearer") != 0)
    return refused(400, "missing or malformed jwt");
  // A token signed before a rotation still counts until it expires.
  const std::string_view token = std::string_view(authorization).substr(7);
  std::optional<Json> claims = verifyToken(keys.jwtSecret, token, now);
  for (size_t i = 0; i < keys.previousJwtSecrets.size() && !claims; ++i)
    claims = verifyToken(keys.previousJwtSecrets[i], token, now);
  if (!claims) return refused(401, "invalid or expired jwt");
  checked.caller = callerOf(std::move(*claims));
  if (access == Access::kAdmin && !checked.caller.admin) return refused(401, "Unauthorized");
  if (access == Access::kCredential || access == Access::kAdmin) {
    std::optional<Credential> credential =
        unsealCredential(keys, sealedClaim(checked.caller.claims));
    if (!credential) return refused(401, "invalid or expired jwt");
    checked.caller.credential = std::move(*credential);
  }
  return checked;
}

}  // namespace quillon
