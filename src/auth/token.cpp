// Signing is POCO JWT's. Verification does not go through POCO's Signer:
// it compares MACs with ==, which tells by timing how much of a forged
// signature was right, and parsing a token through POCO's JSON costs about
// 50 microseconds, five times the rest of the login check. The check here
// is the JWS compact one: the header's alg must be HS256, the MAC (OpenSSL)
// must match in constant time, and the claims are read from the signed
// bytes, so handlers see them exactly as issued. Every guarded request pays
// it, so it allocates almost nothing: the segments are decoded into
// per-thread buffers, the MAC runs on a per-thread context that keeps the
// key's prepared state, and the header the server itself writes is known
// by its bytes.
#include "auth/token.h"

#include <Poco/JSON/Array.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cmath>
#include <ctime>

#include "auth/cipher.h"
#include "auth/claims_reader.h"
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

// The HMAC-SHA256 of one key, ready on this thread: set up once per key,
// then re-initialised for each message from the key's kept pads.
class ThreadMac {
 public:
  static ThreadMac& of(const std::string& key) {
    thread_local ThreadMac slots[2];
    thread_local unsigned next = 0;
    for (ThreadMac& m : slots)
      if (m.ctx_ && m.key_ == key) return m;
    ThreadMac& m = slots[next++ % 2];
    m.reset(key);
    return m;
  }

  // false when OpenSSL fails.
  bool mac(std::string_view input, unsigned char (&out)[EVP_MAX_MD_SIZE], size_t& len) {
    return ctx_ && EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1 &&
           EVP_MAC_final(ctx_, out, &len, sizeof(out)) == 1;
  }

  ~ThreadMac() { clear(); }

 private:
  void clear() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }

  void reset(const std::string& key) {
    clear();
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!hmac) return;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                             params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return;
    }
    ctx_ = ctx;
    key_ = key;
  }

  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

bool macMatches(const std::string& secret, std::string_view signingInput,
                const std::string& signature) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ThreadMac::of(secret).mac(signingInput, mac, len)) return false;
  return signature.size() == len && CRYPTO_memcmp(mac, signature.data(), len) == 0;
}

// The header every token of this server has: {"alg":"HS256","typ":"JWT"}.
constexpr std::string_view kIssuedHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

bool headerSaysHS256(std::string_view segment) {
  if (segment == kIssuedHeader) return true;
  std::optional<std::string> header = base64UrlRawDecode(segment);
  if (!header) return false;
  Json h = Json::parse(*header, nullptr, false);
  if (!h.is_object()) return false;
  auto alg = h.find("alg");
  return alg != h.end() && alg->is_string() && alg->get_ref<const std::string&>() == "HS256";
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

std::optional<Json> verifyToken(const std::string& secret, std::string_view jwt, int64_t now) {
  const size_t dot1 = jwt.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = jwt.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || jwt.find('.', dot2 + 1) != std::string_view::npos)
    return std::nullopt;
  if (!headerSaysHS256(jwt.substr(0, dot1))) return std::nullopt;

  thread_local std::string signature, payload;
  if (!base64UrlRawDecodeInto(jwt.substr(dot2 + 1), signature) ||
      !macMatches(secret, jwt.substr(0, dot2), signature))
    return std::nullopt;

  if (!base64UrlRawDecodeInto(jwt.substr(dot1 + 1, dot2 - dot1 - 1), payload)) return std::nullopt;
  Json claims = readClaims(payload);
  if (!claims.is_object() || !timesHold(claims, now)) return std::nullopt;
  return claims;
}

}  // namespace quillon
