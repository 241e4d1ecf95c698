// What the engine, dashboard and billing integration tests share: the
// simulated identity server, engine, billing service and syslog sink, a
// database of their own, the real server binary wired to them, and a
// logged-in customer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/harness.h"
#include "support/test_db.h"
#include "transport/outbound.h"

namespace enginetest {

using nlohmann::json;

inline const std::string kJdoeEngineId = "9805366c-dc6a-4bc3-9852-94f496fc4d0b";
inline const std::string kJdoeUid = "599200007";
inline const std::string kWeb01 = "9e846cae-af91-4b58-a80f-af498a85dfc4";
inline const std::string kWeb1 = "0b6f3c2d-8e1a-4d7b-b5c9-3a2e1f0d9c84";

// The server's settings for these peers, with the database settings `dbEnv`.
inline std::map<std::string, std::string> serverEnv(
    qtest::Peers& peers, const std::map<std::string, std::string>& dbEnv) {
  auto env = qtest::baseEnv(peers.syslog());
  env["URL"] = peers.identityURL();
  env["OvirtURL"] = peers.engineURL();
  env["TLSCAFile"] = peers.ca();
  if (peers.billingPort())
    env["BillingURL"] = "http://127.0.0.1:" + std::to_string(peers.billingPort());
  env["OvirtAdminUser"] = "admin@internal";
  env["OvirtAdminPassword"] = "AdminPass1";
  for (const auto& [k, v] : dbEnv) env[k] = v;
  return env;
}

struct World {
  qtest::Peers peers{{"--engine", "--identity", "--billing", "--syslog"}};
  qtest::TestDatabase db;
  std::unique_ptr<qtest::ServerProcess> server;

  explicit World(const std::string& tag) : db(tag) { server = start(db.env()); }

  // A server over the same peers with other database settings.
  std::unique_ptr<qtest::ServerProcess> start(const std::map<std::string, std::string>& dbEnv) {
    return std::make_unique<qtest::ServerProcess>(serverEnv(peers, dbEnv));
  }

  // An access token of a customer of the seed, through POST /login.
  std::string token(const std::string& user = "jdoe", const std::string& password = "Passw0rd!") {
    qtest::Response r = qtest::http(
        server->port(), "POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "username=" + quillon::formEncode(user) + "&password=" + quillon::formEncode(password));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("access_token", "");
  }

  // A guarded route with form fields, on `port` (the main server by default).
  qtest::Response call(const std::string& method, const std::string& path, const std::string& token,
                       const std::vector<std::pair<std::string, std::string>>& fields = {},
                       int port = 0) {
    std::string body;
    for (const auto& [k, v] : fields)
      body += (body.empty() ? "" : "&") + quillon::formEncode(k) + "=" + quillon::formEncode(v);
    qtest::Headers h{{"Authorization", "Bearer " + token}};
    if (!body.empty()) h.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return qtest::http(port ? port : server->port(), method, path, h, body);
  }

  json engine(const std::string& method, const std::string& what, const json& body = nullptr) {
    std::string reply =
        peers.control(peers.enginePort(), method, what, body.is_null() ? "" : body.dump());
    return json::parse(reply, nullptr, false);
  }
  json engineLog() { return engine("GET", "log"); }
  void resetEngine() { engine("POST", "reset", {{"state", true}}); }

  // Control calls of the billing sim (plain HTTP).
  json billing(const std::string& method, const std::string& what, const json& body = nullptr) {
    qtest::Headers h;
    if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
    qtest::Response r = qtest::http(peers.billingPort(), method, "/_sim/" + what, h,
                                    body.is_null() ? "" : body.dump());
    return json::parse(r.body, nullptr, false);
  }
  json billingLog() { return billing("GET", "log"); }
  void resetBilling() { billing("POST", "reset", {{"state", true}}); }
};

// A suite sharing one World and a customer's (jdoe's) access token across its
// tests. `Suite` names its database with a public `static constexpr const
// char* kName`.
template <class Suite>
class WorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new World(Suite::kName);
    token_ = new std::string(world_->token());
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
    delete world_;
    world_ = nullptr;
  }
  static inline World* world_ = nullptr;
  static inline std::string* token_ = nullptr;
};

inline std::string headerOf(const json& entry, const std::string& name) {
  for (const auto& h : entry["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

}  // namespace enginetest
