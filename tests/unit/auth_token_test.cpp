// Session tokens: what a pair carries, which tokens the login check lets
// through, the administrator check, and the credential a handler recovers.
#include <Poco/Base64Encoder.h>
#include <Poco/HMACEngine.h>
#include <Poco/JWT/Signer.h>
#include <Poco/SHA2Engine.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "auth/checks.h"
#include "auth/cipher.h"
#include "auth/claims_reader.h"
#include "auth/credential.h"
#include "auth/token.h"
#include "base/base64.h"
#include "support/harness.h"

using namespace quillon;

namespace {

// Doubles as the default key of craft, so a crafted token carries a MAC the server's check accepts
// unless a case passes another key.
const std::string kSecret = "unit-test-jwt-secret";
// Has to stay 32 characters: AES-256 takes a 32-byte key, and with another length encrypt gives
// back empty text instead of a sealed credential.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// A fixed clock for the tests that hand the time to generateTokenPair and verifyToken themselves.
// Tests on the RouteChecks fixture use the real time instead.
constexpr int64_t kNow = 1800000000;

// Shares its name with the helper further down that lists the member names of a JSON object; the
// argument decides which one is meant.
SessionKeys keys() { return {kSecret, kKey, {}, {}}; }

// Builds the user by way of the RPC decoders rather than filling a UserRecord by hand, so the
// token tests also depend on the reply format. With withOptional false the display name, mail and
// groups are missing from the reply altogether, which is not the same as an empty group list.
UserRecord record(std::vector<std::string> groups, bool withOptional = true) {
  Json result;
  result["uid"] = Json::array({"jdoe"});
  result["uidnumber"] = Json::array({"599200007"});
  if (withOptional) {
    result["displayname"] = Json::array({"John Doe"});
    result["mail"] = Json::array({"jdoe@example.com", "john@example.com"});
    result["memberof_group"] = groups;
  }
  // The user's attributes sit two levels down, under "result" inside "result"; the outer one also
  // carries the summary and the value.
  Json reply = {{"result", {{"result", result}, {"summary", nullptr}, {"value", "jdoe"}}},
                {"error", nullptr}};
  return decodeUserRecord(decodeRpcReply(200, reply.dump()));
}

// Independent of the code under test: POCO's HMAC and base64 coders.
struct Sha256 : Poco::SHA2Engine {
  // HMACEngine makes its engine with the default constructor and reads these two constants from
  // it. SHA-256 works on 64-byte blocks and yields 32 bytes; another block size would pad the key
  // differently and change the MAC.
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  Sha256() : Poco::SHA2Engine(SHA_256) {}
};

// Gives the form a JWT segment has: the URL-safe alphabet with no "=" at the end.
std::string raw64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder enc(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
  // Zero turns line breaks off. A break inside a segment would become part of the signed text and
  // spoil the token.
  enc.rdbuf()->setLineLength(0);
  enc << bytes;
  // Writes out the last incomplete group. A 32-byte MAC is ten groups of three bytes plus two left
  // over; without the close those two would be missing from its 43 characters.
  enc.close();
  return out.str();
}

// Returns the 32 raw bytes of the MAC, not hex digits, because the signature segment is the base64
// of the bytes themselves.
std::string hmac(const std::string& key, const std::string& input) {
  Poco::HMACEngine<Sha256> engine(key);
  engine.update(input);
  const auto& d = engine.digest();
  return std::string(d.begin(), d.end());
}

// A compact token with any header and payload, MAC'd with HMAC-SHA256.
std::string craft(const Json& header, const Json& payload, const std::string& key = kSecret) {
  // The MAC covers the encoded segments and the dot between them, not the JSON. Since it is
  // computed afresh for whatever header and payload come in, a crafted token with an odd "alg" or
  // "exp" has a matching MAC and can be refused only for that oddity.
  std::string input = raw64(header.dump()) + "." + raw64(payload.dump());
  return input + "." + raw64(hmac(key, input));
}

const Json kHS256 = {{"alg", "HS256"}, {"typ", "JWT"}};

// Decodes the header for index 0 and the payload for another index. It does not look at the
// signature and expects two dots in the text; malformed JSON throws and so fails the test.
Json segment(const std::string& jwt, int index) {
  size_t a = jwt.find('.'), b = jwt.find('.', a + 1);
  std::string part = index == 0 ? jwt.substr(0, a) : jwt.substr(a + 1, b - a - 1);
  // base64UrlDecodePrefix wants padding; a JWT segment has none.
  while (part.size() % 4) part.push_back('=');
  return Json::parse(base64UrlDecodePrefix(part));
}

// Lists names in iteration order. Comparing the whole list catches a claim too many as well as one
// that is missing.
std::vector<std::string> keys(const Json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

TEST(TokenPair, CarriesTheClaimsInNameOrderWithTheirLifetimes) {
  const std::string cookie = "ipa_session=MagBearerToken=abc;path=/ipa;Basic eA==;";
  auto pair = generateTokenPair(keys(), record({"ipausers", "svcaccounts"}), cookie, kNow);
  ASSERT_TRUE(pair.ok()) << pair.error().text;

  for (const std::string* t : {&pair->access_token, &pair->refresh_token}) {
    EXPECT_EQ(segment(*t, 0).dump(), R"({"alg":"HS256","typ":"JWT"})");
    // A second opinion from POCO's own JWT code: verify throws when the signature does not fit the
    // secret.
    Poco::JWT::Signer signer(kSecret);
    EXPECT_NO_THROW(signer.verify(*t));
  }

  Json access = segment(pair->access_token, 1);
  EXPECT_EQ(keys(access),
            (std::vector<std::string>{"IPAToken", "IPAUid", "admin", "exp", "fullname", "mail",
                                      "memberof", "name", "sub"}));
  EXPECT_EQ(access["IPAUid"], "599200007");
  EXPECT_EQ(access["admin"], false);
  // Access tokens live 900 seconds, a quarter of an hour, so this one ends at 1800000900.
  EXPECT_EQ(access["exp"], kNow + 900);
  EXPECT_EQ(access["fullname"], Json::array({"John Doe"}));
  EXPECT_EQ(access["mail"], Json::array({"jdoe@example.com", "john@example.com"}));
  EXPECT_EQ(access["memberof"], Json::array({"ipausers", "svcaccounts"}));
  EXPECT_EQ(access["name"], "jdoe");
  EXPECT_EQ(access["sub"], 1);
  // The claim holds the sealed form; opening it with the cipher key must return the cookie text
  // byte for byte.
  EXPECT_EQ(decrypt(kKey, access["IPAToken"].get<std::string>()), cookie);

  Json refresh = segment(pair->refresh_token, 1);
  // No admin claim here, which is why a refresh token fails the administrator check even when its
  // owner is an administrator.
  EXPECT_EQ(keys(refresh), (std::vector<std::string>{"IPAToken", "exp", "name", "sub"}));
  EXPECT_EQ(refresh["IPAToken"], access["IPAToken"]);  // sealed once for the pair
  // 86400 seconds is one day, 96 times the life of the access token.
  EXPECT_EQ(refresh["exp"], kNow + 86400);
  EXPECT_EQ(refresh["name"], "jdoe");
  EXPECT_EQ(refresh["sub"], 1);

  EXPECT_EQ(
      toJson(pair.value()).dump(),
      Json({{"access_token", pair->access_token}, {"refresh_token", pair->refresh_token}}).dump());
}

TEST(TokenPair, AbsentListsAreNullAndAdminNeedsAnExactGroupName) {
  // The attributes are left out of the reply here, and the claims must still be present, holding
  // null rather than an empty list.
  auto bare = generateTokenPair(keys(), record({}, false), "c;Basic x;", kNow);
  ASSERT_TRUE(bare.ok());
  Json claims = segment(bare->access_token, 1);
  EXPECT_TRUE(claims["fullname"].is_null());
  EXPECT_TRUE(claims["mail"].is_null());
  EXPECT_TRUE(claims["memberof"].is_null());
  EXPECT_EQ(claims["admin"], false);

  // Either "admins" or "usermodifier" makes an administrator, wherever it stands in the list. The
  // comparison is exact: a capital letter, a trailing blank or the singular "admin" does not
  // count.
  struct Case {
    std::vector<std::string> groups;
    bool admin;
  } cases[] = {{{"ipausers", "admins"}, true},     {{"usermodifier"}, true}, {{"Admins"}, false},
               {{"UserModifier", "admin"}, false}, {{"admins "}, false},     {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.groups));
    auto pair = generateTokenPair(keys(), record(c.groups), "c;Basic x;", kNow);
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(segment(pair->access_token, 1)["admin"], c.admin);
  }
}

// In turn: no uid, no uidnumber, an empty uid, an error reply, and text that is not JSON. The
// decoders hand on a record in each case, so generateTokenPair is the step that has to refuse.
TEST(TokenPair, NeedsAUidAndAUidNumber) {
  for (const char* reply :
       {R"({"result":{"result":{"uidnumber":["1"]}}})", R"({"result":{"result":{"uid":["a"]}}})",
        R"({"result":{"result":{"uid":[""],"uidnumber":["1"]}}})",
        R"({"result":null,"error":{"code":4001,"name":"NotFound","message":"x"}})", "<html>"}) {
    SCOPED_TRACE(reply);
    auto pair =
        generateTokenPair(keys(), decodeUserRecord(decodeRpcReply(200, reply)), "c;Basic x;", kNow);
    EXPECT_FALSE(pair.ok());
  }
}

TEST(TokenVerification, AcceptsOnlyValidHS256TokensWithinTheirTimes) {
  const Json claims = {{"exp", kNow + 1}, {"name", "jdoe"}};
  // Signed by POCO with the right secret and given an expiry still ahead, so the algorithm is the
  // one reason left to refuse it.
  Poco::JWT::Token hs512;
  hs512.payload().set("exp", static_cast<Poco::Int64>(kNow + 1));
  const std::string hs512Token = Poco::JWT::Signer(kSecret).sign(hs512, "HS512");
  const std::string valid = craft(kHS256, claims);
  // Put between the header and signature of the valid token, this payload names another user while
  // the MAC still belongs to the old one.
  const std::string otherPayload = raw64(Json({{"exp", kNow + 1}, {"name", "root"}}).dump());

  // Times are cut to whole seconds before they are compared, and a token is still good in the
  // second it expires: kNow + 0.9 becomes kNow and passes, kNow - 0.5 becomes kNow - 1 and fails.
  // An iat may lie up to 60 seconds ahead, whereas nbf gets no such margin.
  struct Case {
    const char* name;
    std::string jwt;
    bool accepted;
  } cases[] = {
      {"valid", valid, true},
      {"other key", craft(kHS256, claims, "another-secret"), false},
      {"alg none, no signature", raw64(R"({"alg":"none"})") + "." + raw64(claims.dump()) + ".",
       false},
      {"alg none with a matching MAC", craft({{"alg", "none"}}, claims), false},
      {"alg HS512, properly signed", hs512Token, false},
      {"alg RS256 over an HMAC", craft({{"alg", "RS256"}, {"typ", "JWT"}}, claims), false},
      {"alg in lower case", craft({{"alg", "hs256"}}, claims), false},
      {"no alg", craft({{"typ", "JWT"}}, claims), false},
      {"alg not a string", craft({{"alg", Json::array({"HS256"})}}, claims), false},
      {"payload swapped",
       valid.substr(0, valid.find('.') + 1) + otherPayload + valid.substr(valid.rfind('.')), false},
      {"fourth segment", valid + ".x", false},
      {"two segments", valid.substr(0, valid.rfind('.')), false},
      {"padded signature", valid + "=", false},
      {"claims not an object", craft(kHS256, Json::array({1, 2})), false},
      {"exp is now", craft(kHS256, {{"exp", kNow}}), true},
      {"exp a second ago", craft(kHS256, {{"exp", kNow - 1}}), false},
      {"exp fraction cut up to now", craft(kHS256, {{"exp", kNow + 0.9}}), true},
      {"exp fraction cut below now", craft(kHS256, {{"exp", kNow - 0.5}}), false},
      // A token without a usable exp would never expire.
      {"exp zero", craft(kHS256, {{"exp", 0}}), false},
      {"exp fraction cut to zero", craft(kHS256, {{"exp", 0.5}}), false},
      {"no time claims", craft(kHS256, {{"name", "x"}}), false},
      {"iat and nbf but no exp", craft(kHS256, {{"iat", kNow}, {"nbf", kNow}}), false},
      {"exp as text", craft(kHS256, {{"exp", std::to_string(kNow + 60)}}), false},
      {"exp null", craft(kHS256, {{"exp", nullptr}}), false},
      {"iat now", craft(kHS256, {{"exp", kNow + 60}, {"iat", kNow}}), true},
      {"iat a minute ahead", craft(kHS256, {{"exp", kNow + 60}, {"iat", kNow + 60}}), true},
      {"iat more than a minute ahead", craft(kHS256, {{"exp", kNow + 60}, {"iat", kNow + 61}}),
       false},
      {"nbf ahead", craft(kHS256, {{"exp", kNow + 60}, {"nbf", kNow + 1}}), false},
      {"nbf fraction cut to now", craft(kHS256, {{"exp", kNow + 60}, {"nbf", kNow + 0.5}}), true},
      {"empty", "", false},
      {"dots only", "..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verifyToken(kSecret, c.jwt, kNow);
    EXPECT_EQ(got.has_value(), c.accepted);
  }
  auto got = verifyToken(kSecret, valid, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, claims);

  // Secrets used in turn on one thread: each token passes under its own.
  const std::string secrets[] = {"s1", "s2", "s3", kSecret};
  // Each round makes 16 checks, and the four where signer and checker share a secret must pass.
  // The second round comes back to secrets already used, so state kept from an earlier secret
  // would show up here.
  for (int round = 0; round < 2; ++round)
    for (const std::string& a : secrets)
      for (const std::string& b : secrets) {
        SCOPED_TRACE(a + " checked under " + b);
        EXPECT_EQ(verifyToken(b, craft(kHS256, claims, a), kNow).has_value(), a == b);
      }
}

// Needed because JSON equality treats 1 and 1.0 as equal, and a dump prints a signed and an
// unsigned 1 alike. It compares types, sizes and member names; scalar values are left to the
// comparison of dumps.
bool sameTypes(const Json& a, const Json& b) {
  // Equal sizes are what lets the loops below walk both values in step without running past the
  // end of b.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !sameTypes(*ia, *ib)) return false;
  } else if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i)
      if (!sameTypes(a[i], b[i])) return false;
  }
  return true;
}

// The claims reader takes shortcuts for the values the server's own tokens
// hold; on any text it must read what the JSON parser reads, with the same
// member order and number types.
TEST(ClaimsReader, ReadsWhatTheParserReads) {
  // No expected results are listed: the parser supplies them, so a new text can be added by
  // itself. Well-formed, oddly spaced, escaped and broken texts are mixed on purpose, since a
  // shortcut in the reader must agree with the parser on refusals too.
  const char* texts[] = {
      R"({"IPAToken":"abc-_=","IPAUid":"599","admin":false,"exp":1800000900,)"
      R"("fullname":["John Doe"],"mail":null,"memberof":["a","b"],"name":"jdoe","sub":1})",
      "{}",
      " { \"a\" : [ \"x\" , \"y\" ] , \"b\" :true\t}\n",
      R"({"z":1,"a":2,"m":3})",
      R"({"fullname":["Jos\u00e9 \"J\" D"],"n":"caf\u00e9","o":"tab\there"})",
      "{\"utf8\":\"Jos\xc3\xa9\"}",
      "{\"bad utf8\":\"\xff\"}",
      "{\"control\":\"a\x01b\"}",
      R"({"esc\u0061ped name":1})",
      R"({"exp":-5,"iat":0.5,"nbf":1e3,"big":18446744073709551616,"max":18446744073709551615})",
      R"({"lead":01})",
      R"({"nested":{"a":["]","}",{"b":"\""}]},"after":"x"})",
      R"({"mixed":["a",1,null,["b"]]})",
      R"({"dup":1,"dup":2})",
      R"({"a":truex})",
      R"({"a":tru})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":"unterminated})",
      R"({"a":["x",]})",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"(["not","an","object"])",
      "",
      "{",
      "\xef\xbb\xbf{\"bom\":1}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // With false as the last argument, broken text yields a discarded value instead of an
    // exception, so both readers can be compared on it.
    Json expected = Json::parse(text, nullptr, false);
    Json got = readClaims(text);
    ASSERT_EQ(got.is_discarded(), expected.is_discarded());
    // A refused text has no members or types left to compare.
    if (expected.is_discarded()) continue;
    EXPECT_EQ(got.dump(), expected.dump());
    EXPECT_TRUE(sameTypes(got, expected));  // 1 unsigned, -5 signed, 0.5 float
  }
}

// The checks as a route runs them: the refusal's status and message, or
// the name of the caller let through.
class RouteChecks : public testing::Test {
 protected:
  // An absent authorization stands for a request without the header. A status of 0 means the
  // caller was let through; otherwise it is the HTTP status of the refusal.
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string said;  // the refusal's message, or the caller's name when let through
  };
  void expectChecks(Access access, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The check receives plain text, so a missing header reaches it as an empty one. It uses the
      // real clock because pairFor issues its tokens without naming a time.
      Checked got = checkCaller(keys_, access, c.authorization.value_or(""), std::time(nullptr));
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.status == 0 ? got.caller.name : got.message, c.said);
    }
  }

  TokenPair pairFor(std::vector<std::string> groups, const std::string& credential = "c;Basic x;") {
    auto p = generateTokenPair(keys_, record(groups), credential);
    // An ASSERT cannot stand here, as it returns without a value and this function must return a
    // pair.
    EXPECT_TRUE(p.ok());
    return p.value();
  }

  SessionKeys keys_ = keys();
};

TEST_F(RouteChecks, LoginCheckRefusals) {
  const std::string access = pairFor({"ipausers"}).access_token;
  // expectChecks reads the clock again later, so the crafted expiries keep a few seconds' distance
  // from this moment instead of sitting right on it.
  const int64_t now = std::time(nullptr);
  expectChecks(
      Access::kLogin,
      {
          {"no header", std::nullopt, 400, "missing or malformed jwt"},
          {"Bearer alone", "Bearer", 400, "missing or malformed jwt"},
          {"Bearer and a blank", "Bearer ", 400, "missing or malformed jwt"},
          {"lower-case bearer", "bearer " + access, 400, "missing or malformed jwt"},
          {"other scheme", "Basic " + access, 400, "missing or malformed jwt"},
          {"garbage token", "Bearer not.a.token", 401, "invalid or expired jwt"},
          {"other key", "Bearer " + craft(kHS256, {{"exp", now + 60}, {"name", "x"}}, "other"), 401,
           "invalid or expired jwt"},
          {"expired", "Bearer " + craft(kHS256, {{"exp", now - 5}, {"name", "x"}}), 401,
           "invalid or expired jwt"},
          {"HS512", "Bearer " + craft({{"alg", "HS512"}}, {{"exp", now + 60}, {"name", "x"}}), 401,
           "invalid or expired jwt"},
          {"valid", "Bearer " + access, 0, "jdoe"},
          {"seventh character not examined", "Bearer\t" + access, 0, "jdoe"},
      });
  // A route open to anyone asks nothing, not even for the header.
  EXPECT_EQ(checkCaller(keys_, Access::kAnyone, "", now).status, 0);
}

TEST_F(RouteChecks, AdministratorCheckWantsAdminTrue) {
  TokenPair admin = pairFor({"admins"});
  TokenPair customer = pairFor({"svcaccounts"});
  const int64_t exp = std::time(nullptr) + 60;
  const std::string bearer = "Bearer ";
  // A credential that opens properly, so that the crafted tokens with admin as text or as a number
  // can fail on nothing but the type of that claim.
  const std::string sealed = encrypt(kKey, "c;Basic x;");
  // The order of the checks shows in the answers: a missing token gets the login check's 400, a
  // token without admin set to true gets "Unauthorized", and an administrator whose credential
  // cannot be recovered gets the same answer as an expired token.
  expectChecks(
      Access::kAdmin,
      {
          {"admin access token", bearer + admin.access_token, 0, "jdoe"},
          {"admin refresh token", bearer + admin.refresh_token, 401, "Unauthorized"},
          {"customer access token", bearer + customer.access_token, 401, "Unauthorized"},
          {"admin as text",
           bearer + craft(kHS256, {{"admin", "true"}, {"exp", exp}, {"IPAToken", sealed}}), 401,
           "Unauthorized"},
          {"admin as number",
           bearer + craft(kHS256, {{"admin", 1}, {"exp", exp}, {"IPAToken", sealed}}), 401,
           "Unauthorized"},
          {"no token: the login check answers first", std::nullopt, 400,
           "missing or malformed jwt"},
          {"admin without a credential: the admin check passes, the credential fails",
           bearer + craft(kHS256, {{"admin", true}, {"exp", exp}}), 401, "invalid or expired jwt"},
      });
  // A refresh token still passes the login check alone.
  EXPECT_EQ(checkCaller(keys_, Access::kLogin, bearer + admin.refresh_token, exp).status, 0);
}

TEST_F(RouteChecks, TheCallerCarriesItsClaimsAndOnlyTheCredentialItsRouteAsksFor) {
  const std::string basic = "Basic " + base64Std("jdoe@IPA:pw");
  TokenPair pair = pairFor({"admins"}, "ipa_session=a;" + basic + ";");
  const std::string header = "Bearer " + pair.access_token;
  const int64_t now = std::time(nullptr);

  Checked plain = checkCaller(keys_, Access::kLogin, header, now);
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.caller.name, "jdoe");
  EXPECT_EQ(plain.caller.uid, "599200007");
  EXPECT_TRUE(plain.caller.admin);
  // The token does hold a credential, but a login route did not ask for it, so it stays sealed and
  // the field is empty.
  EXPECT_EQ(plain.caller.credential.engineCredential, "");
  EXPECT_EQ(plain.caller.claims, verifyToken(kSecret, pair.access_token, now).value());

  Checked full = checkCaller(keys_, Access::kCredential, header, now);
  ASSERT_EQ(full.status, 0);
  EXPECT_EQ(full.caller.credential.engineCredential, basic);
  // The cookie field keeps the whole unsealed text, engine credential included, not just the part
  // before it.
  EXPECT_EQ(full.caller.credential.identityCookie, "ipa_session=a;" + basic + ";");

  // A token whose IPAToken does not unseal passes where the credential is
  // not needed and is sent back to the login where it is.
  const std::string noCredential =
      "Bearer " + craft(kHS256, {{"name", "x"}, {"exp", now + 60}, {"IPAToken", "junk"}});
  testing::internal::CaptureStdout();  // decrypt's own line is expected here
  Checked refused = checkCaller(keys_, Access::kCredential, noCredential, now);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.message, "invalid or expired jwt");
  EXPECT_EQ(checkCaller(keys_, Access::kLogin, noCredential, now).status, 0);
}

TEST(Credential, TextAndRecovery) {
  const SessionKeys s = keys();
  const std::string basic = "Basic " + base64Std("JDoe@IPA:p&ss=w;rd");
  struct Case {
    const char* name;
    std::string cookie;
    std::string text;
  } cases[] = {
      {"cookie ending in ;", "ipa_session=MagBearerToken=a%2fb;path=/ipa;httponly;secure;",
       "ipa_session=MagBearerToken=a%2fb;path=/ipa;httponly;secure;" + basic + ";"},
      {"cookie without the final ;", "ipa_session=MagBearerToken=a;path=/ipa;secure",
       "ipa_session=MagBearerToken=a;path=/ipa;secure;" + basic + ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name goes in without a realm and comes out as "JDoe@IPA" with its capitals kept. A ";"
    // is put after the cookie only if it does not already end in one.
    std::string text = credentialText(c.cookie, "JDoe", "p&ss=w;rd");
    EXPECT_EQ(text, c.text);
    auto cred = unsealCredential(s, encrypt(kKey, text));
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->identityCookie, text);
    // A ";" in the password is inside base64, so it cannot shift the pieces.
    EXPECT_EQ(cred->engineCredential, basic);
  }
}

TEST(Credential, TextsWithoutAnEngineCredentialSendTheClientBack) {
  const SessionKeys s = keys();
  // The engine credential is the second-to-last piece between semicolons, and must start with
  // "Basic". "Basic eA==;x;" splits into "Basic eA==", "x" and an empty end, so "x" is looked at
  // and refused; "Basic eA==" alone has no second-to-last piece. A wrong key raises no error in
  // the cipher, so this shape is what gives it away.
  struct Case {
    const char* name;
    std::string sealed;
  } cases[] = {
      {"empty", ""},
      {"sealed under another key", encrypt(std::string(32, 'q'), "ipa;Basic x;")},
      {"one piece", encrypt(kKey, "Basic eA==")},
      {"empty text sealed", encrypt(kKey, "")},
      {"second-to-last piece not Basic", encrypt(kKey, "Basic eA==;x;")},
      {"only a leading ;", encrypt(kKey, ";Basic")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();  // decrypt's own line is expected here
    EXPECT_FALSE(unsealCredential(s, c.sealed));
    testing::internal::GetCapturedStdout();
  }
  // The counterpart that must succeed, showing that the refusals above come from the texts and not
  // from the keys.
  EXPECT_TRUE(unsealCredential(s, encrypt(kKey, "ipa_session=a;Basic eA==;")));
}
