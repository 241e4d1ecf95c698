// The identity-server client: the command envelope, the exchanges it puts
// on the wire, and the lenient reading of the replies the real server sends.
#include "identity/identity_client.h"

#include <gtest/gtest.h>

#include "support/recording_http.h"

using namespace quillon;

namespace {

// Replies in the real server's shapes (FreeIPA 4.12).
const char* kUserShow =
    R"({"result": {"result": {"uid": ["jdoe"], "givenname": ["John"], "cn": ["John Doe"],)"
    R"( "displayname": ["John Doe"], "mail": ["jdoe@example.com"], "uidnumber": ["599200007"],)"
    R"( "krbpasswordexpiration": [{"__datetime__": "20270217000000Z"}],)"
    R"( "krbextradata": [{"__base64__": "AAJCWSZr"}], "nsaccountlock": false,)"
    R"( "memberof_group": ["ipausers", "svcaccounts"],)"
    R"( "dn": "uid=jdoe,cn=users,cn=accounts,dc=example,dc=com", "has_keytab": true},)"
    R"( "value": "jdoe", "summary": null}, "error": null, "id": 0,)"
    R"( "principal": "jdoe@EXAMPLE.COM", "version": "4.12.2"})";
// A refusal in the body of a reply the tests send with status 200, so only the error member tells
// it from a success.
const char* kNotFound =
    R"({"result": null, "error": {"code": 4001, "message": "nosuch: user not found",)"
    R"( "data": {"reason": "nosuch: user not found"}, "name": "NotFound"}, "id": 0,)"
    R"( "principal": "jdoe@EXAMPLE.COM", "version": "4.12.2"})";

using qtest::RecordingHttp;

// Returns the first header whose name matches exactly, letter case included. The marker keeps a
// header that was not sent apart from one sent empty.
std::string header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

}  // namespace

// The envelope is compared as text, so member order counts too. The parameters are a list of
// arguments followed by an object of options, and the version goes into that object: 2.215 for the
// plain user_show, 2.235 for the names here that end in /1.
TEST(RpcEnvelope, WritesIdMethodParamsAndTheCommandsVersion) {
  Json all;
  all["all"] = true;
  EXPECT_EQ(rpcEnvelope("user_show", Json::array({"jdoe"}), all).dump(),
            R"({"id":0,"method":"user_show","params":[["jdoe"],{"all":true,"version":"2.215"}]})");
  for (const char* m : {"user_find/1", "user_add/1", "user_mod/1", "user_disable/1",
                        "group_add_member/1", "dnsrecord_add/1"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(rpcEnvelope(m, Json::array(), Json::object())["params"][1].dump(),
              R"({"version":"2.235"})");
  }
  // The caller's option order is kept; the version comes last.
  Json opts;
  // Set against alphabetical order on purpose, so a writer that sorts its keys would fail.
  opts["sn"] = "Doe";
  opts["givenname"] = "John";
  EXPECT_EQ(rpcEnvelope("user_mod/1", Json::array({"jdoe"}), opts)["params"][1].dump(),
            R"({"sn":"Doe","givenname":"John","version":"2.235"})");
  // User input stays a JSON string, whatever it holds.
  const std::string nasty = "a\"],{\"all\":false}]\\\n";
  // Pasted in unescaped, this text would close the argument list and add an all set to false.
  // Parsing the envelope again must give the text back unchanged and all still true.
  Json round = Json::parse(rpcEnvelope("user_show", Json::array({nasty}), all).dump());
  EXPECT_EQ(round["params"][0][0], nasty);
  EXPECT_EQ(round["params"][1]["all"], true);
}

// Decoding has two steps: decodeRpcReply reads the envelope and decodeUserRecord takes the
// attributes out of it. A reply ends up succeeded, refused or unreadable, and an unreadable one is
// neither of the other two.
TEST(RpcReplies, DecodeLeniently) {
  UserRecord u = decodeUserRecord(decodeRpcReply(200, kUserShow));
  EXPECT_FALSE(u.error);
  EXPECT_EQ(u.attributes.first("uid"), "jdoe");
  EXPECT_EQ(u.attributes.all("memberof_group"),
            (std::vector<std::string>{"ipausers", "svcaccounts"}));
  // The server wraps dates in an object with a __datetime__ member, and the decoder hands out the
  // text inside it.
  EXPECT_EQ(u.attributes.first("krbpasswordexpiration"), "20270217000000Z");
  EXPECT_EQ(u.attributes.first("dn"), "uid=jdoe,cn=users,cn=accounts,dc=example,dc=com");
  EXPECT_EQ(u.attributes.first("krbextradata"), "");  // an object that is no date
  EXPECT_FALSE(u.attributes.has("nsaccountlock"));    // not a list of texts
  EXPECT_FALSE(u.attributes.has("mobile"));
  // An absent attribute reads as empty text, the same as one that could not be decoded, so only
  // has() tells them apart.
  EXPECT_EQ(u.attributes.first("mobile"), "");
  EXPECT_EQ(u.summary, "");  // null
  EXPECT_EQ(u.value, "jdoe");

  RpcReply refused = decodeRpcReply(200, kNotFound);
  // An assertion that stops the test, because the next lines dereference the error.
  ASSERT_TRUE(refused.refused());
  EXPECT_EQ(refused.error->code, 4001);
  EXPECT_EQ(describe(*refused.error), "NotFound: nosuch: user not found");
  EXPECT_FALSE(decodeUserRecord(refused).attributes.has("uid"));

  // Names in any case, members missing or of the wrong type.
  RpcReply odd = decodeRpcReply(
      200, R"({"Result":{"RESULT":{"UID":["x"],"uid":["y"],"Mail":"one@x"},"Summary":7},)"
           R"("Error":{"name":"E"}})");
  ASSERT_TRUE(odd.refused());
  // The error object holds only a name. The missing code becomes 0 and the missing message empty,
  // which leaves describe with a bare "E: ".
  EXPECT_EQ(odd.error->code, 0);
  EXPECT_EQ(describe(*odd.error), "E: ");
  UserRecord oddUser = decodeUserRecord(odd);
  EXPECT_EQ(oddUser.attributes.first("uid"), "y");  // the exact name wins
  // A single string where a list is usual counts as a list of one, and the key Mail is found as
  // mail.
  EXPECT_EQ(oddUser.attributes.all("mail"), std::vector<std::string>{"one@x"});
  EXPECT_EQ(oddUser.summary, "");

  // Not JSON, empty, not an object, cut short, and an error that is neither an object nor null.
  // The last two bodies carry a result object and still must not pass for a success.
  for (const char* body : {"<html>401 Unauthorized</html>", "", "[1,2]", "{\"result\":",
                           R"({"result":{},"error":"denied"})", R"({"result":{},"error":false})"}) {
    SCOPED_TRACE(body);
    RpcReply r = decodeRpcReply(401, body);
    EXPECT_FALSE(r.readable);
    EXPECT_FALSE(r.succeeded());
    EXPECT_FALSE(r.refused());
  }
  EXPECT_TRUE(decodeRpcReply(200, R"({"result":{}})").succeeded());  // no "error" is no error
  // A malformed "error" is no success, but what decodes of the record stays.
  EXPECT_EQ(
      decodeUserRecord(decodeRpcReply(200, R"({"result":{"result":{"uid":["x"]}},"error":1})"))
          .attributes.first("uid"),
      "x");
}

TEST(IdentityHttp, PasswordLoginExchange) {
  auto http = std::make_shared<RecordingHttp>();
  // Two cookies in one reply: the client is to report the first one only.
  http->otherwise(
      HttpResponse{200,
                   {{"Set-Cookie", "ipa_session=MagBearerToken=a%2fb;path=/ipa;httponly;secure;"},
                    {"Set-Cookie", "second=1"}},
                   ""});
  // The base address ends in a slash here and has none in the command test below. Both must give
  // the same paths, without a double slash.
  auto ipa = makeIdentityClient("https://ipa.example.com/", http);
  // Both values hold characters that mean something in a form body. An unescaped & or = in the
  // password would split it into further fields.
  auto r = ipa->loginPassword("J.Doe Jr", "p&ss=w+rd %");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  // The whole Set-Cookie value is kept, attributes included, and %2f is not decoded.
  EXPECT_EQ(r->cookie, "ipa_session=MagBearerToken=a%2fb;path=/ipa;httponly;secure;");

  const HttpRequest sent = http->sent().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://ipa.example.com/ipa/session/login_password");
  // In the form body & becomes %26, = becomes %3D, + becomes %2B and % becomes %25, while a space
  // becomes a plus sign.
  EXPECT_EQ(sent.body, "password=p%26ss%3Dw%2Brd+%25&user=J.Doe+Jr");
  EXPECT_EQ(header(sent, "Referer"), "https://ipa.example.com/ipa");
  EXPECT_EQ(header(sent, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(sent, "Accept"), "text/plain");
  // There is no session before the login, so no cookie may go out.
  EXPECT_EQ(header(sent, "Cookie"), "<absent>");

  http->otherwise(HttpResponse{401, {}, ""});
  auto refused = ipa->loginPassword("jdoe", "wrong");
  // A wrong password is still an answer from the server, so the result is ok and the caller has to
  // look at the status. Only a server that cannot be reached gives an error.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->cookie, "");

  http->otherwiseUnreachable();
  EXPECT_EQ(ipa->loginPassword("jdoe", "x").error().kind, ErrorKind::kUnreachable);
}

TEST(IdentityHttp, CommandExchangeAndUserShow) {
  auto http = std::make_shared<RecordingHttp>();
  http->otherwise(HttpResponse{200, {}, kUserShow});
  auto ipa = makeIdentityClient("https://ipa.example.com", http);
  // Holds attributes as well as the session value. It is expected back in the Cookie header
  // exactly as given.
  const std::string cookie = "ipa_session=MagBearerToken=t;path=/ipa;Basic eA==;";

  auto user = userShow(*ipa, cookie, "JDoe");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->attributes.first("uidnumber"), "599200007");
  const HttpRequest sent = http->sent().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://ipa.example.com/ipa/session/json");
  EXPECT_EQ(sent.body,
            R"({"id":0,"method":"user_show","params":[["JDoe"],{"all":true,"version":"2.215"}]})");
  EXPECT_EQ(header(sent, "Referer"), "https://ipa.example.com/ipa");
  EXPECT_EQ(header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(header(sent, "Accept"), "text/plain");
  EXPECT_EQ(header(sent, "Cookie"), cookie);

  http->otherwise(HttpResponse{200, {}, kNotFound});
  auto missing = userShow(*ipa, cookie, "nosuch");
  // There are two levels to check: ok() says the exchange took place, and the record's own error
  // says the command was refused.
  ASSERT_TRUE(missing.ok());
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->name, "NotFound");

  http->otherwiseUnreachable();
  EXPECT_FALSE(userShow(*ipa, cookie, "jdoe").ok());
}
