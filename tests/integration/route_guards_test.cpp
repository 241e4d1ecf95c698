// Every route the document marks as guarded refuses a request without a
// token, with a token that does not verify, and (administrator routes) with
// a customer's token; open routes reach their handler without one. The
// routes come from docs/openapi.yaml, so a guard added or dropped in the
// code without the document fails here.
#include <gtest/gtest.h>

#include <ctime>

#include "auth/token.h"
#include "identity/identity_client.h"
#include "support/documented_routes.h"
#include "support/harness.h"

using namespace qtest;

namespace {

// A valid access token of a customer who is no administrator.
std::string customerToken(const std::map<std::string, std::string>& env) {
  quillon::Json result;
  result["uid"] = quillon::Json::array({"jdoe"});
  result["uidnumber"] = quillon::Json::array({"599200007"});
  result["memberof_group"] = quillon::Json::array({"ipausers"});
  quillon::Json reply = {{"result", {{"result", result}, {"summary", nullptr}, {"value", "jdoe"}}},
                         {"error", nullptr}};
  auto pair = quillon::generateTokenPair(
      {env.at("JWTSecret"), env.at("CipherKey")},
      quillon::decodeUserRecord(quillon::decodeRpcReply(200, reply.dump())), "c=1;Basic eA==;");
  EXPECT_TRUE(pair.ok());
  return pair.ok() ? pair->access_token : "";
}

TEST(RouteGuards, EveryDocumentedRouteIsGuardedAsDocumented) {
  std::string dir = tempDir("guards");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  ServerProcess server(env);
  const std::string customer = customerToken(env);
  const std::string missing = R"({"message":"missing or malformed jwt"})";
  const std::string invalid = R"({"message":"invalid or expired jwt"})";

  int guarded = 0;
  for (const DocumentedRoute& r : documentedRoutes()) {
    SCOPED_TRACE(r.method + " " + r.path + " (" + r.checks + ")");
    Response bare = http(server.port(), r.method, r.path);
    if (r.checks == "none") {
      EXPECT_NE(bare.body, missing) << "an open route asked for a token";
      continue;
    }
    ++guarded;
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(bare.body, missing);
    Response forged = http(server.port(), r.method, r.path, {{"Authorization", "Bearer a.b.c"}});
    EXPECT_EQ(forged.status, 401);
    EXPECT_EQ(forged.body, invalid);
    if (r.checks == "admin") {
      Response notAdmin =
          http(server.port(), r.method, r.path, {{"Authorization", "Bearer " + customer}});
      EXPECT_EQ(notAdmin.status, 401);
      EXPECT_EQ(notAdmin.body, R"({"message":"Unauthorized"})");
    }
  }
  EXPECT_EQ(guarded, 29);  // the 34 routes less /, /login, /uuidgen, /resetUser, /verifyUser
}

}  // namespace
