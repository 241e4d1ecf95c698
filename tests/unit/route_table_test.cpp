// The route table and the API document name the same routes with the same
// checks, so the document front-end developers read cannot drift from the
// code.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "routes/routes.h"
#include "support/documented_routes.h"

namespace {

TEST(RouteTable, MatchesTheDocumentRouteForRoute) {
  quillon::Services services;
  const auto table = quillon::routes::routeTable(services);
  auto checksOf = [](quillon::Access a) {
    switch (a) {
      case quillon::Access::kAnyone:
        return "none";
      case quillon::Access::kAdmin:
        return "admin";
      default:
        return "login";
    }
  };
  std::set<std::tuple<std::string, std::string, std::string>> code, doc;
  for (const auto& r : table) code.insert({r.method, r.path, checksOf(r.access)});
  for (const auto& d : qtest::documentedRoutes()) doc.insert({d.method, d.path, d.checks});
  for (const auto& c : code)
    EXPECT_TRUE(doc.count(c)) << std::get<0>(c) << " " << std::get<1>(c) << " (" << std::get<2>(c)
                              << ") is not in docs/openapi.yaml as such";
  for (const auto& d : doc)
    EXPECT_TRUE(code.count(d)) << std::get<0>(d) << " " << std::get<1>(d) << " (" << std::get<2>(d)
                               << ") is documented but not in the route table as such";
  EXPECT_EQ(code.size(), table.size()) << "a method and path in the table twice";
}

}  // namespace
