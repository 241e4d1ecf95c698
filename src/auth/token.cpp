// Signing is POCO JWT's. Verification does not go through POCO's Signer:
// it compares MACs with ==, which tells by timing how much of a forged
// signature was right, and parsing a token through POCO's JSON costs about
// 50 microseconds, five times the rest of the login check. The check here
// is the JWS compact one: the header's alg must be HS256, the MAC (OpenSSL)
// must match in constant time, and the claims are read from the signed
// bytes with nlohmann, so handlers see them exactly as issued.
#include "auth/token.h"

#include <Poco/JSON/Array.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <ctime>

#include "auth/cipher.h"
#include "auth/crypto_hold.h"
#include "base/base64.h"

namespace quillon {
namespace {

constexpr double kIssuedAheadSeconds = 60;

Poco::Dynamic::Var listOrNull(const Attributes& a, std::string_view name) {
  if (!a.has(name)) return Poco::Dynamic::Var();
  Poco::JSON::Array::Ptr arr = new Poco::JSON::Array;
  for (const auto& v : a.all(name)) arr->add(v);
  return arr;
}

bool isAdminGroup(const std::string& g) { return g == "usermodifier" || g == "admins"; }

std::string sign(const std::string& secret, Poco::JWT::Token& token) {
  holdCrypto();
  Poco::JWT::Signer signer(secret);
  return signer.sign(token, Poco::JWT::Signer::ALGO_HS256);
}

bool macMatches(const std::string& secret, const std::string& signingInput,
                const std::string& signature) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
            &len))
    return false;
  return signature.size() == len && CRYPTO_memcmp(mac, signature.data(), len) == 0;
}

// Whole seconds of a time claim; false when present but not a number.
bool timeClaim(const Json& claims, const char* name, double& seconds) {
  seconds = 0;
  auto it = claims.find(name);
  if (it == claims.end()) return true;
  if (!it->is_number()) return false;
  seconds = std::trunc(it->get<double>());
  return true;
}

// A token must say when it ends: without exp a stolen token would be good
// for ever. iat may run a minute ahead, for a signer whose clock is fast.
bool timesHold(const Json& claims, int64_t now) {
  const double t = static_cast<double>(now);
  double exp, iat, nbf;
  if (!timeClaim(claims, "exp", exp) || !timeClaim(claims, "iat", iat) ||
      !timeClaim(claims, "nbf", nbf))
    return false;
  if (exp == 0 || exp < t) return false;
  if (iat != 0 && iat > t + kIssuedAheadSeconds) return false;
  if (nbf != 0 && nbf > t) return false;
  return true;
}

}  // namespace

Json toJson(const TokenPair& pair) {
  Json j;
  j["access_token"] = pair.access_token;
  j["refresh_token"] = pair.refresh_token;
  return j;
}

Result<TokenPair> generateTokenPair(const SessionKeys& keys, const UserRecord& user,
                                    const std::string& credential) {
  return generateTokenPair(keys, user, credential, static_cast<int64_t>(std::time(nullptr)));
}

Result<TokenPair> generateTokenPair(const SessionKeys& keys, const UserRecord& user,
                                    const std::string& credential, int64_t now) {
  const Attributes& a = user.attributes;
  const std::string uid = a.first("uid");
  const std::string uidNumber = a.first("uidnumber");
  if (uid.empty() || uidNumber.empty())
    return makeError(ErrorKind::kInternal, "user record without uid or uidnumber");

  bool admin = false;
  for (const auto& g : a.all("memberof_group"))
    if (isAdminGroup(g)) {
      admin = true;
      break;
    }
  const std::string sealed = encrypt(keys.cipherKey, credential);
  if (sealed.empty()) return makeError(ErrorKind::kInternal, "credential could not be encrypted");

  // Poco::JSON::Object keeps its members sorted by name, which is the order
  // the claims are written in.
  try {
    Poco::JWT::Token access;
    access.setType("JWT");
    Poco::JSON::Object& c = access.payload();
    c.set("IPAToken", sealed);
    c.set("IPAUid", uidNumber);
    c.set("admin", admin);
    c.set("exp", static_cast<Poco::Int64>(now + kAccessLifetimeSeconds));
    c.set("fullname", listOrNull(a, "displayname"));
    c.set("mail", listOrNull(a, "mail"));
    c.set("memberof", listOrNull(a, "memberof_group"));
    c.set("name", uid);
    c.set("sub", 1);

    Poco::JWT::Token refresh;
    refresh.setType("JWT");
    Poco::JSON::Object& r = refresh.payload();
    r.set("IPAToken", sealed);
    r.set("exp", static_cast<Poco::Int64>(now + kRefreshLifetimeSeconds));
    r.set("name", uid);
    r.set("sub", 1);

    TokenPair pair;
    pair.access_token = sign(keys.jwtSecret, access);
    pair.refresh_token = sign(keys.jwtSecret, refresh);
    return pair;
  } catch (const std::exception& e) {
    return makeError(ErrorKind::kInternal, std::string("token signing failed: ") + e.what());
  }
}

std::optional<Json> verifyToken(const std::string& secret, const std::string& jwt, int64_t now) {
  const size_t dot1 = jwt.find('.');
  if (dot1 == std::string::npos) return std::nullopt;
  const size_t dot2 = jwt.find('.', dot1 + 1);
  if (dot2 == std::string::npos || jwt.find('.', dot2 + 1) != std::string::npos)
    return std::nullopt;

  std::optional<std::string> header = base64UrlRawDecode(jwt.substr(0, dot1));
  if (!header) return std::nullopt;
  Json h = Json::parse(*header, nullptr, false);
  if (!h.is_object()) return std::nullopt;
  auto alg = h.find("alg");
  if (alg == h.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256")
    return std::nullopt;

  std::optional<std::string> signature = base64UrlRawDecode(jwt.substr(dot2 + 1));
  if (!signature || !macMatches(secret, jwt.substr(0, dot2), *signature)) return std::nullopt;

  std::optional<std::string> payload = base64UrlRawDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return std::nullopt;
  Json claims = Json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !timesHold(claims, now)) return std::nullopt;
  return claims;
}

}  // namespace quillon
