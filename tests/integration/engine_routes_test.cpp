// The VM inventory, history and template routes over HTTP against the real
// binary, the simulated engine and a real database: what the customer sees
// and what reaches the engine.
#include <gtest/gtest.h>

#include "support/engine_world.h"

using namespace enginetest;

class EngineRoutes : public WorldSuite<EngineRoutes> {
 public:
  static constexpr const char* kName = "engine_routes";

 protected:
  void SetUp() override { world_->resetEngine(); }

  static json callJson(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& fields = {},
                       int expectStatus = 200) {
    qtest::Response r = world_->call(method, path, *token_, fields);
    EXPECT_EQ(r.status, expectStatus) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(EngineRoutes, ListsTheCustomersVMsWithGuestAddressesAndDisks) {
  json r = callJson("GET", "/ovirtListVMs");
  ASSERT_EQ(r["vm"].size(), 2u) << r.dump();
  EXPECT_EQ(r["message"], "Done");
  const json& web01 = r["vm"][0];
  EXPECT_EQ(web01["id"], kWeb01);
  EXPECT_EQ(web01["name"], "web01");  // the owner prefix is dropped
  EXPECT_EQ(web01["status"], "up");
  EXPECT_EQ(web01["memory"], "4294967296");
  EXPECT_EQ(web01["start_time"], 1797577331250);
  ASSERT_EQ(web01["NIC"].size(), 2u);
  EXPECT_EQ(web01["NIC"][0]["IPv4"], "1.1.1.1");
  EXPECT_EQ(web01["NIC"][0]["reported_devices"]["mac"], "56:6f:4a:2b:00:01");
  EXPECT_EQ(web01["NIC"][0]["reported_devices"]["IPv4"], "192.0.2.15");
  EXPECT_EQ(web01["NIC"][0]["reported_devices"]["IPv6"], "2001:db8:0:15::15");
  ASSERT_EQ(web01["Disk"].size(), 1u);
  EXPECT_EQ(web01["Disk"][0]["Name"], "web01_Disk1");
  EXPECT_EQ(web01["Disk"][0]["TotalSize"], "21474836480");
  const json& web1 = r["vm"][1];
  EXPECT_EQ(web1["name"], "web1");  // made outside the panel: whole
  EXPECT_EQ(web1["fqdn"], "");
  // A stopped VM reports no guest devices.
  EXPECT_EQ(web1["NIC"][0]["reported_devices"]["IPv4"], "");

  bool askedForDevices = false;
  for (const json& e : world_->engineLog()) {
    EXPECT_EQ(e["method"], "GET");
    EXPECT_EQ(headerOf(e, "Version"), "4");
    EXPECT_EQ(headerOf(e, "Accept"), "application/json");
    EXPECT_EQ(headerOf(e, "Authorization"), "Basic amRvZUBJUEE6UGFzc3cwcmQh");
    if (e["path"] == "/ovirt-engine/api/vms/" + kWeb01 + "/nics?follow=reported_devices")
      askedForDevices = true;
  }
  EXPECT_TRUE(askedForDevices);

  // A customer without VMs.
  qtest::Response none =
      world_->call("GET", "/ovirtListVMs", world_->token("helpdesk", "Helpdesk1!"));
  EXPECT_EQ(none.body, R"({"vm":null,"message":"Done","origin":"ListVMs","code":1000})");
}

TEST_F(EngineRoutes, HostileIdentifiersStayOnePathSegment) {
  struct Case {
    std::string id, segment;
  };
  for (const Case& c :
       {Case{"../" + kWeb01, "..%2F" + kWeb01}, Case{kWeb01 + "/nics", kWeb01 + "%2Fnics"},
        Case{kWeb01 + "?follow=x", kWeb01 + "%3Ffollow%3Dx"}, Case{"../..", "..%2F.."},
        Case{kWeb01 + "#x", kWeb01 + "%23x"}}) {
    SCOPED_TRACE(c.id);
    world_->engine("POST", "reset");
    json details = callJson("POST", "/vmDetails", {{"uuid", c.id}}, 404);
    EXPECT_EQ(details, json::parse(R"({"message":"Not Found","origin":"vmDetails","code":1001})"));
    json history = callJson("POST", "/vmHistory", {{"VmUUID", c.id}});
    EXPECT_TRUE(history["statistic"].is_null());
    std::vector<std::string> paths;
    for (const json& e : world_->engineLog()) paths.push_back(e["path"]);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/ovirt-engine/api/vms/" + c.segment,
                                        "/ovirt-engine/api/vms/" + c.segment + "/statistics"}));
  }
}

TEST_F(EngineRoutes, DetailsComeFromTheEngineAndTheCallersOwnOrder) {
  const std::string own =
      R"([{"name":"Period","value":"1","type":"month"},{"name":"cpuThread","value":"2"},
          {"name":"mem","value":"4"},{"name":"Disk","value":"20"},{"name":"nic","value":"1"},
          {"name":"extraBW","value":"50"},{"name":"coupon","value":""},
          {"name":"Template","value":"CloudUbuntu2404"}])";
  const std::string theirs = R"([{},{},{},{},{},{"value":"999"},{},{"value":"Stolen"}])";
  const std::string insert =
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES (?, ?, 'VM', '', ?, "
      "NOW(), NOW(), 1, 'web01', ?, 'inv')";
  world_->db.exec(insert, {kWeb01, int64_t{599200007}, kJdoeEngineId, own});
  world_->db.exec(insert, {kWeb01, int64_t{599200008}, "someone-else", theirs});

  json r = callJson("POST", "/vmDetails", {{"uuid", kWeb01}});
  EXPECT_EQ(r, json::parse(R"({"message":{"Disk":"21474836480","Memory":"4294967296","CPU":"2",
                                          "NIC":"2","Traffic":"50","Status":"up","Name":"web01",
                                          "Template":"CloudUbuntu2404"},
                              "origin":"vmDetails","code":1000})"));

  // No row of the caller: the order's values are empty, the rest as usual.
  r = callJson("POST", "/vmDetails", {{"uuid", kWeb1}});
  EXPECT_EQ(r["message"]["Name"], "web1");
  EXPECT_EQ(r["message"]["Traffic"], "");
  EXPECT_EQ(r["message"]["Template"], "");
  EXPECT_EQ(r["message"]["Disk"], "10737418240");
  EXPECT_EQ(r["message"]["Status"], "down");

  r = callJson("POST", "/vmDetails", {{"uuid", "abcd"}}, 404);
  EXPECT_EQ(r["message"], "Missing UUID");
}

// The order's row cannot be read: that is an outage, not a VM that is not there.
TEST_F(EngineRoutes, DetailsWithTheDatabaseDownAre503NotNotFound) {
  auto env = world_->db.env();
  env["MySQLHOST"] = "127.0.0.1:" + std::to_string(qtest::freePort());
  auto server = world_->start(env);
  qtest::Response r =
      world_->call("POST", "/vmDetails", world_->token(), {{"uuid", kWeb01}}, server->port());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"message":"Error in DB Layer","origin":"vmDetails","code":1001})");
}

TEST_F(EngineRoutes, HistoryPassesTheStatisticsOnWithIntegerDatums) {
  world_->engine("POST", "seed",
                 {{"vms",
                   {{{"id", kWeb01},
                     {"stats",
                      {{"memory.used", 1073741824},
                       {"cpu.current.total", 0.5},
                       {"cpu.usage.history", {42, 7}}}}}}}});
  json r = callJson("POST", "/vmHistory", {{"VmUUID", kWeb01}});
  ASSERT_EQ(r["statistic"].size(), 16u);
  EXPECT_EQ(r["message"], "Done");
  EXPECT_EQ(r["origin"], "vmHistory");
  auto byName = [&](const std::string& name) {
    for (const json& s : r["statistic"])
      if (s["name"] == name) return s;
    return json();
  };
  EXPECT_EQ(byName("memory.used")["values"]["value"][0]["datum"], 1073741824);
  EXPECT_EQ(byName("cpu.current.total")["values"]["value"][0]["datum"], 0);
  EXPECT_EQ(byName("cpu.usage.history")["values"]["value"],
            json::parse(R"([{"datum":42},{"datum":7}])"));
  const json& first = r["statistic"][0];
  EXPECT_EQ(first["name"], "memory.installed");
  EXPECT_FALSE(first.contains("id"));
  EXPECT_FALSE(first.contains("href"));
}

TEST_F(EngineRoutes, TemplatesOfTheCloudSearch) {
  json r = callJson("GET", "/ovirtListTemplates");
  EXPECT_EQ(r, json::parse(R"({"Data":[{"name":"CloudUbuntu2404"},{"name":"CloudDebian12"}],
                              "message":"Done","origin":"ListTemplate","code":1000})"));
  EXPECT_EQ(world_->engineLog().back()["path"],
            "/ovirt-engine/api/templates?filter=true&search=Cloud");

  world_->engine("POST", "seed",
                 {{"templates",
                   {{{"name", "CloudUbuntu2404"}, {"delete", true}},
                    {{"name", "CloudDebian12"}, {"delete", true}}}}});
  r = callJson("GET", "/ovirtListTemplates");
  EXPECT_TRUE(r["Data"].is_null());
}

TEST_F(EngineRoutes, EngineRepliesThatCannotBeRead) {
  struct Case {
    const char* name;
    json fault;
  };
  const std::string vms = "/ovirt-engine/api/vms";
  for (const Case& c :
       {Case{"cut short",
             {{"path", vms}, {"body", R"({"vm":[{"name":"x"}]})"}, {"truncate", true}}},
        Case{"html", {{"path", vms}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}}},
        Case{"dropped", {{"path", vms}, {"drop", true}}},
        Case{"not an object", {{"path", vms}, {"body", R"(["web01"])"}}}}) {
    SCOPED_TRACE(c.name);
    world_->engine("POST", "seed", {{"faults", {c.fault}}});
    json r = callJson("GET", "/ovirtListVMs", {}, 500);
    EXPECT_EQ(
        r, json::parse(
               R"({"message":"Error in Parsing listVMs","origin":"ovirt-listvms","code":1001})"));
  }

  // A NIC list or disk that cannot be read leaves that VM's list empty, nothing else.
  world_->engine("POST", "seed",
                 {{"faults",
                   {{{"path", vms + "/" + kWeb01 + "/nics"}, {"body", "<html>"}},
                    {{"path", vms + "/" + kWeb01 + "/diskattachments"},
                     {"truncate", true},
                     {"body", R"({"disk_attachment":[]})"}}}}});
  json r = callJson("GET", "/ovirtListVMs");
  ASSERT_EQ(r["vm"].size(), 2u);
  EXPECT_TRUE(r["vm"][0]["NIC"].is_null());
  EXPECT_TRUE(r["vm"][0]["Disk"].is_null());
  EXPECT_EQ(r["vm"][1]["Disk"].size(), 1u);
}
