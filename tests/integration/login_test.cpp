// Logging in and refreshing over HTTP against the real binary and the
// simulated identity server: what reaches the identity server, what the
// tokens carry, and the replies when it refuses or cannot be reached.
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "auth/cipher.h"
#include "support/harness.h"
#include "transport/outbound.h"

using namespace qtest;
using nlohmann::json;

namespace {

// Gives base64 on one line. Length 0 turns off the line breaks that Poco's encoder puts in by
// default, which would spoil a comparison with a long credential, and close() writes the last
// group with its padding.
std::string b64(const std::string& bytes) {
  std::ostringstream out;
  Poco::Base64Encoder enc(out);
  enc.rdbuf()->setLineLength(0);
  enc << bytes;
  enc.close();
  return out.str();
}

// Reads the middle one of the three parts between dots. The signature is not checked, so this
// shows what a token carries and not whether a server would take it.
json claimsOf(const std::string& jwt) {
  size_t a = jwt.find('.'), b = jwt.find('.', a + 1);
  std::string part = jwt.substr(a + 1, b - a - 1);
  while (part.size() % 4) part.push_back('=');
  // A JWT leaves out the trailing "=" signs that the decoder expects, so they were put back above
  // up to a multiple of four: a part of 10 characters gets two.
  std::istringstream in(part);
  Poco::Base64Decoder dec(in, Poco::BASE64_URL_ENCODING);
  std::ostringstream out;
  out << dec.rdbuf();
  return json::parse(out.str());
}

// Encodes names and values separately and joins them in the order given, so "&" or "=" inside a
// value cannot be taken for a separator.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields)
    out += (out.empty() ? "" : "&") + quillon::formEncode(k) + "=" + quillon::formEncode(v);
  return out;
}

const Headers kForm{{"Content-Type", "application/x-www-form-urlencoded"}};

class Login : public ::testing::Test {
 protected:
  // Everything here is shared by the suite. The key is copied out of the environment handed to the
  // server, so that the tests can decrypt the credential inside the tokens that this server
  // issues.
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir("login"));
    sink_ = new SyslogSink(*dir_ + "/log.sock");
    peers_ = new Peers({"--identity"});
    auto env = baseEnv(sink_->path());
    key_ = new std::string(env.at("CipherKey"));
    env["URL"] = peers_->identityURL();
    env["TLSCAFile"] = peers_->ca();
    server_ = new ServerProcess(env);
  }
  // The server is stopped before the identity server and the log sink that it talks to.
  static void TearDownTestSuite() {
    delete server_;
    delete peers_;
    delete sink_;
    delete key_;
  }
  // Brings the identity server back to its starting state, so users, faults and log entries of one
  // test do not reach the next. It does not touch what the Quillon server itself remembers, such
  // as counted login failures.
  void SetUp() override {
    peers_->control(peers_->identityPort(), "POST", "reset", R"({"state":true})");
  }

  // Extra headers go after the form type. Tests use them to give an X-Forwarded-For address, which
  // the server then logs as the sender.
  static Response login(const std::string& user, const std::string& password, Headers extra = {}) {
    Headers h = kForm;
    h.insert(h.end(), extra.begin(), extra.end());
    return http(server_->port(), "POST", "/login", h,
                form({{"username", user}, {"password", password}}));
  }
  static Response post(const std::string& path, const std::string& token) {
    return http(server_->port(), "POST", path, {{"Authorization", "Bearer " + token}});
  }
  // Parsing without exceptions turns a body that is not JSON into a discarded value, so callers
  // check is_object() before they index it. EXPECT is used because ASSERT needs a function that
  // returns void.
  static json pairOf(const Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j;
  }
  static json identityLog() {
    return json::parse(peers_->control(peers_->identityPort(), "GET", "log"));
  }
  static void seed(const json& doc) {
    peers_->control(peers_->identityPort(), "POST", "seed", doc.dump());
  }
  // Each logged header is a name and value pair, and the name is compared with its letter case.
  // "<absent>" makes a missing header readable in a failed comparison.
  static std::string header(const json& entry, const std::string& name) {
    for (const auto& h : entry["headers"])
      if (h[0] == name) return h[1];
    return "<absent>";
  }
  // The IPAToken claim is encrypted with the server's CipherKey. Decrypting it gives the text sent
  // to the identity server as a cookie, so tokens can be compared by what they hold.
  static std::string credentialIn(const std::string& jwt) {
    return quillon::decrypt(*key_, claimsOf(jwt)["IPAToken"].get<std::string>());
  }

  static std::string* dir_;
  static std::string* key_;
  static SyslogSink* sink_;
  static Peers* peers_;
  static ServerProcess* server_;
};
std::string* Login::dir_;
std::string* Login::key_;
SyslogSink* Login::sink_;
Peers* Login::peers_;
ServerProcess* Login::server_;

TEST_F(Login, IssuesAPairFromThePasswordLoginAndTheUserRecord) {
  // Taken before the request, to serve as the lower end of the expiry window below.
  const int64_t before = std::time(nullptr);
  Response r = login("jdoe", "Passw0rd!");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  json pair = json::parse(r.body);
  ASSERT_EQ(pair.size(), 2u);
  // Checked on the raw text, because the parsed object sorts its keys and so cannot show the order
  // sent.
  EXPECT_EQ(r.body.find("{\"access_token\":"), 0u);  // access first, then refresh
  EXPECT_NE(r.body.find(",\"refresh_token\":"), std::string::npos);

  json access = claimsOf(pair["access_token"]);
  EXPECT_EQ(access["name"], "jdoe");
  EXPECT_EQ(access["IPAUid"], "599200007");
  EXPECT_EQ(access["admin"], false);
  EXPECT_EQ(access["memberof"], json::array({"ipausers", "svcaccounts"}));
  EXPECT_EQ(access["mail"], json::array({"jdoe@example.com"}));
  EXPECT_EQ(access["fullname"], json::array({"John Doe"}));
  // Tokens live 900 s from a moment between the two clock readings. If the test started at 1000
  // and this check runs at 1001, exp must lie from 1900 to 1901.
  EXPECT_GE(access["exp"].get<int64_t>(), before + 900);
  EXPECT_LE(access["exp"].get<int64_t>(), std::time(nullptr) + 900);

  json log = identityLog();
  // A login takes exactly two calls, first the password login and then user_show with the session
  // it gave. The checks below depend on that order.
  ASSERT_EQ(log.size(), 2u) << log.dump();
  const std::string base = peers_->identityURL();
  EXPECT_EQ(log[0]["path"], "/ipa/session/login_password");
  EXPECT_EQ(log[0]["body"], "password=Passw0rd%21&user=jdoe");
  EXPECT_EQ(header(log[0], "Referer"), base + "/ipa");
  EXPECT_EQ(header(log[0], "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(header(log[0], "Accept"), "text/plain");

  EXPECT_EQ(log[1]["path"], "/ipa/session/json");
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()),
            json::parse(R"({"id":0,"method":"user_show",
                            "params":[["jdoe"],{"all":true,"version":"2.215"}]})"));
  EXPECT_EQ(header(log[1], "Content-Type"), "application/json");
  // The user_show went out with the whole credential text as its cookie,
  // the same text the tokens carry.
  const std::string credential = credentialIn(pair["access_token"]);
  EXPECT_EQ(header(log[1], "Cookie"), credential);
  EXPECT_EQ(credential.rfind("ipa_session=MagBearerToken=", 0), 0u);
  // The credential is the session cookie with its attributes, followed by a Basic value made from
  // the typed name, "@IPA:" and the password, and closed with a semicolon.
  const std::string tail = ";path=/ipa;httponly;secure;Basic " + b64("jdoe@IPA:Passw0rd!") + ";";
  // Sizes are unsigned: were the credential shorter than the tail, the subtraction below would
  // wrap round and substr would throw instead of giving a clear failure.
  ASSERT_GT(credential.size(), tail.size());
  EXPECT_EQ(credential.substr(credential.size() - tail.size()), tail);
  EXPECT_EQ(credentialIn(pair["refresh_token"]), credential);

  EXPECT_TRUE(sink_->waitFor("Recieved Login request from: 127.0.0.1\n"));
}

TEST_F(Login, FormValuesArriveIntactAndTheTypedNameStaysInTheEngineCredential) {
  // Holds the characters that have a meaning in a form body. In the logged body the space must
  // arrive as "+" and the real plus sign as "%2B".
  const std::string password = "a&b=c+d %e;f\"";
  seed(json::parse(
      R"({"users":[{"uid":"mmiller","uidnumber":"599200042","groups":["ipausers"]}]})"));
  // The second seed gives the password to the same uid. It is built as JSON values and not written
  // as text, so the quote in the password needs no escaping by hand.
  seed({{"users", json::array({{{"uid", "mmiller"}, {"password", password}}})}});
  Response r = login("MMiller", password);
  ASSERT_EQ(r.status, 200) << r.body;
  json log = identityLog();
  EXPECT_EQ(log[0]["body"], "password=a%26b%3Dc%2Bd+%25e%3Bf%22&user=MMiller");
  json user_show = json::parse(log[1]["body"].get<std::string>());
  // user_show asks for the name as typed. The name claim below comes from the record that it
  // returns, which is why the two differ in letter case.
  EXPECT_EQ(user_show["params"][0], json::array({"MMiller"}));

  json pair = json::parse(r.body);
  EXPECT_EQ(claimsOf(pair["access_token"])["name"], "mmiller");  // the record's uid
  const std::string credential = credentialIn(pair["access_token"]);
  const std::string engine = "Basic " + b64("MMiller@IPA:" + password);
  // One more than the Basic value, for the semicolon that ends the credential. It also keeps the
  // subtraction below from wrapping.
  ASSERT_GT(credential.size(), engine.size() + 1);
  EXPECT_EQ(credential.substr(credential.size() - engine.size() - 1), engine + ";");
}

// Each case comes from an address of its own, so its audit line can be told from the others and
// the failures do not add up under one address.
TEST_F(Login, RefusedAttemptsAreUnauthorizedAndStillAudited) {
  struct Case {
    const char* user;
    const char* password;
    const char* from;
  } cases[] = {{"jdoe", "wrong", "198.51.100.7"},
               {"nosuch", "Passw0rd!", "198.51.100.8"},
               {"", "", "198.51.100.9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Response r = login(c.user, c.password, {{"X-Forwarded-For", c.from}});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"message":"Unauthorized"})");
    EXPECT_TRUE(sink_->waitFor(std::string("Recieved Login request from: ") + c.from + "\n"));
  }
  // A refused password login must end there: user_show goes to this path, so no entry may show it.
  for (const auto& entry : identityLog()) EXPECT_NE(entry["path"], "/ipa/session/json");
}

TEST_F(Login, RepeatedFailuresAreRefusedWithoutAskingTheIdentityServer) {
  // An address that no other test uses. Failures are counted in the suite's shared server, which
  // the reset before each test does not reach, so a shared address could bring in failures from
  // elsewhere.
  const Headers from{{"X-Forwarded-For", "198.51.100.60"}};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(login("jdoe", "wrong", from).status, 401) << i;
  // The right password, in another letter case, is refused all the same.
  Response refused = login("JDoe", "Passw0rd!", from);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"message":"Too many failed logins","origin":"login","code":1001})");
  const int retry = std::atoi(refused.header("Retry-After").c_str());
  // The wait is at most 300 s and shrinks as time passes, so the lower bound allows up to 10 s for
  // the attempts themselves.
  EXPECT_GE(retry, 290);
  EXPECT_LE(retry, 300);
  // Ten and not eleven: the refused attempt was answered without a call. This has to be checked
  // before the next login, which adds calls of its own.
  EXPECT_EQ(identityLog().size(), 10u);
  // Other addresses are counted apart.
  EXPECT_EQ(login("jdoe", "Passw0rd!", {{"X-Forwarded-For", "198.51.100.61"}}).status, 200);

  // Waits for the log line of the refusal before counting, since records reach the sink some time
  // after the HTTP reply.
  ASSERT_TRUE(sink_->waitFor(
      "Refused login (too many failed logins) from: 198.51.100.60 for user: JDoe\n"));
  auto count = [](const std::string& text) {
    int n = 0;
    // Adds one for each record that holds the text, however often the text occurs in it.
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
    return n;
  };
  // The eleventh attempt is logged as refused and not as failed, so there are 10 failure lines
  // against 11 received requests.
  EXPECT_EQ(count("Failed login from: 198.51.100.60 for user: jdoe\n"), 10);
  EXPECT_EQ(count("Recieved Login request from: 198.51.100.60\n"), 11);
  EXPECT_EQ(count("from: 198.51.100.61 for user: "), 0);  // no line for a success
}

TEST_F(Login, RefreshReusesTheCookieAndPicksUpGroupChanges) {
  json first = pairOf(login("jdoe", "Passw0rd!"));
  ASSERT_TRUE(first.is_object());
  // jdoe is not in the admins group yet, so the administrator check turns this token away. The
  // same call must pass after the refresh.
  EXPECT_EQ(post("/showUser", first["access_token"]).body, R"({"message":"Unauthorized"})");

  // Changes the groups after the first pair was issued, so the old tokens still carry the old list
  // and just a fresh look at the record can show "admins".
  seed(json::parse(R"({"users":[{"uid":"jdoe","groups":["ipausers","svcaccounts","admins"]}]})"));
  peers_->control(peers_->identityPort(), "POST", "reset");  // clear the log only

  // Either token of the pair may be used for a refresh.
  for (const char* which : {"refresh_token", "access_token"}) {
    SCOPED_TRACE(which);
    // Both rounds refresh from the first pair, not from each other's result, so each kind of token
    // is tried by itself.
    json next = pairOf(post("/token", first[which]));
    ASSERT_TRUE(next.is_object());
    json access = claimsOf(next["access_token"]);
    EXPECT_EQ(access["admin"], true);
    EXPECT_EQ(access["memberof"], json::array({"admins", "ipausers", "svcaccounts"}));
    // Compared after decryption: what has to stay the same is the credential, and the test makes
    // no demand on the encrypted text.
    EXPECT_EQ(credentialIn(next["access_token"]), credentialIn(first["access_token"]));
    EXPECT_NE(post("/showUser", next["access_token"]).body, R"({"message":"Unauthorized"})");
    // A refresh token never passes the administrator check.
    EXPECT_EQ(post("/showUser", next["refresh_token"]).body, R"({"message":"Unauthorized"})");
  }
  for (const auto& entry : identityLog())
    EXPECT_NE(entry["path"], "/ipa/session/login_password") << "refresh logged in again";
  EXPECT_NE(server_->output().find("User:  \n"), std::string::npos);  // summary is null
}

// A correctly signed token whose name claim names no account (empty, not
// a string, or absent).
TEST_F(Login, RefreshWithoutAUsableNameClaimIsRefused) {
  json pair = pairOf(login("jdoe", "Passw0rd!"));
  ASSERT_TRUE(pair.is_object());
  // json(nullptr) is a claim that is present with the value null, while nullopt leaves the claim
  // out altogether.
  const std::vector<std::optional<json>> names = {json(""), json(42), json(nullptr),
                                                  json::array({"jdoe"}), std::nullopt};
  for (const std::optional<json>& name : names) {
    SCOPED_TRACE(name ? name->dump() : "absent");
    // All other claims are kept from a real refresh token, so the name is the one thing that can
    // cause the refusal.
    json claims = claimsOf(pair["refresh_token"]);
    if (name)
      claims["name"] = *name;
    else
      claims.erase("name");
    Poco::JWT::Token token;
    token.setType("JWT");
    // Poco's signer needs its own JSON type, so the claims pass from one library to the other as
    // text.
    token.payload() = *Poco::JSON::Parser().parse(claims.dump()).extract<Poco::JSON::Object::Ptr>();
    // The key and algorithm have to match the server's. Otherwise the 401 would come from the
    // signature and say nothing about the name.
    Response r = post("/token", Poco::JWT::Signer("test-jwt-secret-0123456789abcdef0123")
                                    .sign(token, Poco::JWT::Signer::ALGO_HS256));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"message":"invalid or expired jwt"})");
  }
}

TEST_F(Login, NoPairWithoutAUsableRecordOrSessionCookie) {
  // A 200 without Set-Cookie.
  seed(
      json::parse(R"({"faults":[{"path":"/ipa/session/login_password","status":200,"times":1}]})"));
  // The fault is set for one call, so it meets this login and is used up before the next one.
  Response noCookie = login("jdoe", "Passw0rd!");
  EXPECT_EQ(noCookie.status, 502);
  EXPECT_EQ(noCookie.body, R"({"message":"Bad Gateway"})");

  // user_show refused at login.
  seed(json::parse(R"({"faults":[{"path":"/ipa/session/json","rpc":"user_show","times":1,
      "body":"{\"result\":null,\"error\":{\"code\":4001,\"message\":\"x\",\"name\":\"NotFound\"}}"}]})"));
  // The fault names user_show, so the password step succeeds first and the error comes from the
  // second call. That gives 500, where the missing cookie gave 502.
  Response refused = login("jdoe", "Passw0rd!");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"message":"Internal Server Error"})");

  // The identity server no longer honours the cookie behind a token.
  json pair = pairOf(login("jdoe", "Passw0rd!"));
  ASSERT_TRUE(pair.is_object());
  // Done after the pair was issued: the token itself is still valid, so the refresh gets as far as
  // the identity server and ends in 500, not in 401.
  seed({{"drop_sessions", true}});
  Response stale = post("/token", pair["refresh_token"]);
  EXPECT_EQ(stale.status, 500);
  EXPECT_EQ(stale.body, R"({"message":"Internal Server Error"})");
}

// Outside the Login fixture, because each case needs a server started with its own URL and CA
// file.
TEST(LoginPeerFailures, UnreachableOrUntrustedIdentityServerIsABadGateway) {
  std::string dir = tempDir("login-peer");
  SyslogSink sink(dir + "/log.sock");
  Peers peers({"--identity"});
  struct Case {
    const char* name;
    std::string url;
    std::string ca;
  } cases[] = {
      {"nothing listening", "https://localhost:" + std::to_string(freePort()), peers.ca()},
      {"certificate not trusted", peers.identityURL(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = baseEnv(sink.path());
    env["URL"] = c.url;
    env["TLSCAFile"] = c.ca;
    // A short limit on outbound calls keeps the test quick should a case wait for an answer.
    env["OutboundTimeout"] = "3";
    ServerProcess server(env);
    Response r = http(server.port(), "POST", "/login", kForm,
                      form({{"username", "jdoe"}, {"password", "Passw0rd!"}}));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"message":"Bad Gateway"})");
    // The password typed by the user must not appear in the output, even where the server reports
    // why the login could not be passed on.
    EXPECT_EQ(server.output().find("Passw0rd!"), std::string::npos);
  }
  // A login request is audited even when the identity server cannot be reached.
  EXPECT_TRUE(sink.waitFor("Recieved Login request from: 127.0.0.1\n"));
}

}  // namespace
