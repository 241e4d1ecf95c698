// Every route the document marks as guarded refuses a request without a
// token, with a token that does not verify, and (administrator routes) with
// a customer's token; open routes reach their handler without one. The
// routes come from docs/openapi.yaml, so a guard added or dropped in the
// code without the document fails here.
#include <gtest/gtest.h>

#include "support/documented_routes.h"
#include "support/harness.h"
#include "support/tokens.h"

using namespace qtest;

namespace {

TEST(RouteGuards, EveryDocumentedRouteIsGuardedAsDocumented) {
  std::string dir = tempDir("guards");
  SyslogSink sink(dir + "/log.sock");
  auto env = baseEnv(sink.path());
  ServerProcess server(env);
  const std::string customer = accessToken(env, false);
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
  // the 35 routes less /, /login, /uuidgen, /resetUser, /verifyUser
  EXPECT_EQ(guarded, 30);
}

}  // namespace
