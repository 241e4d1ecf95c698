// The engine client and lookups against an in-memory engine: what is sent
// (paths, headers), how real engine documents are read, and what the
// lookups make of odd replies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "base/work_pool.h"
#include "engine/lookups.h"
#include "support/engine_fake.h"
#include "support/harness.h"

using namespace quillon;
using namespace enginetest;

namespace {

const std::string kUser = "Basic amRvZUBJUEE6UGFzc3cwcmQh";

std::string fixture(const std::string& name) {
  std::string text = qtest::readFile(qtest::sourceDir() + "/tests/fixtures/engine/" + name);
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

std::string header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<absent>";
}

struct Engine {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  std::shared_ptr<EngineClient> client = engineOver(http);
};

}  // namespace

TEST(EngineRequests, IdentifiersStayOneSegmentAndHeadersFollowTheCaller) {
  struct Case {
    std::string id, encoded;
  };
  for (const Case& c : {Case{"../x", "..%2Fx"}, Case{"a/b", "a%2Fb"}, Case{"a?b", "a%3Fb"},
                        Case{"a#b c", "a%23b%20c"}, Case{"..", "%2E%2E"}, Case{"%2F", "%252F"}}) {
    SCOPED_TRACE(c.id);
    Engine e;
    (void)listNIC(*e.client, c.id, kUser);
    (void)listDisks(*e.client, c.id, kUser);
    (void)vmStatistics(*e.client, kUser, c.id);
    (void)vmStatus(*e.client, c.id);
    EXPECT_EQ(e.http->urls(),
              (std::vector<std::string>{
                  kApi + "/vms/" + c.encoded + "/nics?follow=reported_devices",
                  kApi + "/vms/" + c.encoded + "/diskattachments",
                  kApi + "/vms/" + c.encoded + "/statistics", kApi + "/vms/" + c.encoded}));
  }

  Engine e;
  (void)login(*e.client, kUser);
  (void)vmStatus(*e.client, "vm1");
  auto sent = e.http->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, kApi);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(header(r, "Version"), "4");
    EXPECT_EQ(header(r, "Accept"), "application/json");
    EXPECT_EQ(header(r, "Content-Type"), "<absent>");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(header(sent[0], "Authorization"), kUser);
  // The status lookup never uses the caller's credential.
  EXPECT_EQ(header(sent[1], "Authorization"), "Basic YWRtaW5AaW50ZXJuYWw6QWRtaW5QYXNzMQ==");

  auto posted = e.client->post({"vms", "a/b", "start"}, kUser, R"({"async":"true"})");
  ASSERT_TRUE(posted.ok());
  HttpRequest last = e.http->sent().back();
  EXPECT_EQ(last.url, kApi + "/vms/a%2Fb/start");
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(header(last, "Content-Type"), "application/json");
}

TEST(EngineLookups, LoginReadsTheUserAndARefusalGivesNoUser) {
  Engine e;
  e.http->answer("", 200, fixture("api-root.json"));
  OvirtObject root = login(*e.client, kUser);
  EXPECT_EQ(root.authenticated_user.id, "9805366c-dc6a-4bc3-9852-94f496fc4d0b");
  EXPECT_EQ(root.product_info.version.full_version, "4.5.6-1.el9");
  EXPECT_EQ(root.time, 1797675330412);
  EXPECT_FALSE(root.link.empty());

  e.http->answer("", 401, fixture("auth-401.html"));
  EXPECT_EQ(engineUserId(*e.client, kUser), "");
  e.http->unreachable("");
  EXPECT_EQ(engineUserId(*e.client, kUser), "");
}

TEST(EngineLookups, StatusOfKnownUnknownAndEmptyIds) {
  Engine e;
  e.http->answer("/vms/9e846cae-af91-4b58-a80f-af498a85dfc4", 200, fixture("vm-get.json"));
  e.http->answer("/vms/", 200, fixture("vms-list.json"));  // the collection itself
  EXPECT_EQ(vmStatus(*e.client, "9e846cae-af91-4b58-a80f-af498a85dfc4"), "up");
  EXPECT_EQ(vmStatus(*e.client, "no-such-vm"), "");  // empty-bodied 404
  EXPECT_EQ(vmStatus(*e.client, ""), "");
}

TEST(EngineLookups, NicAddressesComeFromTheFirstReportedDeviceByPosition) {
  Engine e;
  e.http->answer("/vms/vm1/nics?follow=reported_devices", 200, fixture("vm-nics.json"));
  auto nics = listNIC(*e.client, "vm1", kUser);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].mac, "56:6f:4a:2b:00:01");
  EXPECT_EQ(nics[0].IPv4, "1.1.1.1");
  EXPECT_EQ(nics[0].IPv6, "Null");
  EXPECT_EQ(nics[0].reported_devices.mac, "56:6f:4a:2b:00:01");
  EXPECT_EQ(nics[0].reported_devices.IPv4, "192.0.2.15");
  EXPECT_EQ(nics[0].reported_devices.IPv6, "2001:db8:0:15::15");
  EXPECT_EQ(nics[1].mac, "56:6f:4a:2b:00:02");
  EXPECT_EQ(nics[1].reported_devices.mac, "");  // no guest agent report
  EXPECT_EQ(nics[1].IPv4, "1.1.1.1");

  // Positions, not versions; one address fills neither member, whatever came before.
  e.http->answer("/vms/vm2/nics?follow=reported_devices", 200, R"({"nic":[
    {"mac":{"address":"m1"},"reported_devices":{"reported_device":[
      {"mac":{"address":"d1"},"ips":{"ip":[{"address":"fe80::1","version":"v6"},
                                          {"address":"10.0.0.5","version":"v4"}]}},
      {"mac":{"address":"d2"},"ips":{"ip":[{"address":"10.9.9.9"},{"address":"10.9.9.8"}]}}]}},
    {"mac":{"address":"m2"},"reported_devices":{"reported_device":[
      {"mac":{"address":"d3"},"ips":{"ip":[{"address":"10.0.0.6"}]}}]}}]})");
  nics = listNIC(*e.client, "vm2", kUser);
  ASSERT_EQ(nics.size(), 2u);
  EXPECT_EQ(nics[0].reported_devices.mac, "d1");
  EXPECT_EQ(nics[0].reported_devices.IPv4, "fe80::1");
  EXPECT_EQ(nics[0].reported_devices.IPv6, "10.0.0.5");
  EXPECT_EQ(nics[1].reported_devices.mac, "d3");
  EXPECT_EQ(nics[1].reported_devices.IPv4, "");
  EXPECT_EQ(nics[1].reported_devices.IPv6, "");
}

TEST(EngineLookups, DisksInAttachmentOrder) {
  Engine e;
  e.http->answer("/vms/vm1/diskattachments", 200,
                 R"({"disk_attachment":[{"disk":{"id":"d1"}},{"disk":{"id":"d2"}},
                                        {"disk":{"id":"gone"}}]})");
  e.http->answer("/disks/d1", 200, fixture("disk-get.json"));
  e.http->answer("/disks/d2", 200,
                 R"({"alias":"data","provisioned_size":"10737418240","actual_size":"0"})");
  auto disks = listDisks(*e.client, "vm1", kUser);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Name, "web01_Disk1");
  EXPECT_EQ(disks[0].TotalSize, "21474836480");
  EXPECT_EQ(disks[0].ActualSize, "3221225472");
  EXPECT_EQ(disks[1].Name, "data");
  EXPECT_EQ(disks[1].TotalSize, "10737418240");
  EXPECT_EQ(disks[2].Name, "");  // its 404 reads as an empty disk
}

TEST(EngineLookups, NicAndDiskListsDegradeToEmpty) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  for (const Case& c :
       {Case{"html", 401, fixture("auth-401.html")},
        Case{"truncated", 200, R"({"nic":[{"mac":{"addre)"}, Case{"empty list", 200, "{ }"},
        Case{"fault", 404, R"({"detail":"Entity not found","reason":"x"})"},
        Case{"wrong type", 200, R"({"nic":"x","disk_attachment":{"disk":1}})"}}) {
    SCOPED_TRACE(c.name);
    Engine e;
    e.http->answer("/vms/vm1/nics?follow=reported_devices", c.status, c.body);
    e.http->answer("/vms/vm1/diskattachments", c.status, c.body);
    EXPECT_TRUE(listNIC(*e.client, "vm1", kUser).empty());
    EXPECT_TRUE(listDisks(*e.client, "vm1", kUser).empty());
  }
  Engine e;
  e.http->unreachable("/vms/vm1/nics?follow=reported_devices");
  e.http->unreachable("/vms/vm1/diskattachments");
  EXPECT_TRUE(listNIC(*e.client, "vm1", kUser).empty());
  EXPECT_TRUE(listDisks(*e.client, "vm1", kUser).empty());
}

TEST(EngineStatistics, RoundsToSixDecimalsAndDividesMemory) {
  Engine e;
  statisticsOf(*e.http, "vm1", "4294967296", "1073741824", "12.3456789");
  auto u = vmStatistics(*e.client, kUser, "vm1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->cpu, 12.345679);
  EXPECT_EQ(u->memory, 0.25);
  // Exactly four requests, in the order list, CPU, used, installed.
  EXPECT_EQ(e.http->urls(), (std::vector<std::string>{
                                kApi + "/vms/vm1/statistics", kApi + "/vms/vm1/statistics/s4",
                                kApi + "/vms/vm1/statistics/s1", kApi + "/vms/vm1/statistics/s0"}));

  // Memory is read back at single precision: 1288490188 becomes 1288490240.
  statisticsOf(*e.http, "vm2", "4294967296", "1288490188", "4.5");
  u = vmStatistics(*e.client, kUser, "vm2");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->cpu, 4.5);
  EXPECT_EQ(u->memory, 1288490240.0 / 4294967296.0);

  statisticsOf(*e.http, "vm3", "0", "1073741824", "0");
  u = vmStatistics(*e.client, kUser, "vm3");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(std::isinf(u->memory));
  statisticsOf(*e.http, "vm4", "0", "0", "0");
  u = vmStatistics(*e.client, kUser, "vm4");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(std::isnan(u->memory));
}

TEST(EngineStatistics, FailuresGiveTheFailureResult) {
  struct Case {
    const char* name;
    std::function<void(FakeHttp&)> arrange;
  };
  const std::vector<Case> cases = {
      {"list answers 404",
       [](FakeHttp& h) {
         statisticsOf(h, "vm1", "1", "1", "1");
         h.answer("/vms/vm1/statistics", 404, R"({"detail":"Entity not found"})");
       }},
      {"unknown VM", [](FakeHttp&) {}},
      {"list unreachable", [](FakeHttp& h) { h.unreachable("/vms/vm1/statistics"); }},
      {"fewer than five statistics",
       [](FakeHttp& h) {
         statisticsOf(h, "vm1", "1", "1", "1");
         h.answer("/vms/vm1/statistics", 200, R"({"statistic":[{"id":"s0"},{"id":"s1"}]})");
       }},
      {"list is an HTML page",
       [](FakeHttp& h) {
         statisticsOf(h, "vm1", "1", "1", "1");
         h.answer("/vms/vm1/statistics", 200, "<html>oops</html>");
       }},
      {"single statistic unreachable",
       [](FakeHttp& h) {
         statisticsOf(h, "vm1", "1", "1", "1");
         h.unreachable("/vms/vm1/statistics/s1");
       }},
      {"single statistic without values",
       [](FakeHttp& h) {
         statisticsOf(h, "vm1", "1", "1", "1");
         h.answer("/vms/vm1/statistics/s0", 200, R"({"values":{ }})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    c.arrange(*e.http);
    auto u = vmStatistics(*e.client, kUser, "vm1");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text, "unexpected Error");
  }
}

TEST(EngineDocuments, ReadRealShapesAndToleratePeersThatAreOff) {
  listVMs list;
  std::string error;
  ASSERT_TRUE(decode(fixture("vms-list.json"), list, error)) << error;
  ASSERT_EQ(list.vm.size(), 2u);
  const Vm& web = list.vm[0];
  EXPECT_EQ(web.name, "web01");
  EXPECT_EQ(web.fqdn, "web01.example.com");
  EXPECT_EQ(web.start_time, 1797577331250);
  EXPECT_EQ(web.creation_time, 1780993307903);
  EXPECT_EQ(web.memory, "4294967296");
  EXPECT_EQ(web.topology.cores, "2");
  EXPECT_EQ(web.topology.sockets, "1");
  EXPECT_EQ(list.vm[1].fqdn, "");  // a VM without a guest agent has none
  EXPECT_EQ(list.vm[1].start_time, 0);

  templateList templates;
  ASSERT_TRUE(decode(fixture("templates-search.json"), templates, error));
  EXPECT_EQ(templates.names, (std::vector<std::string>{"CloudUbuntu2404", "CloudRocky9"}));

  VMStatistics stats;
  ASSERT_TRUE(decode(fixture("vm-statistics.json"), stats, error));
  ASSERT_EQ(stats.statistic.size(), 16u);
  EXPECT_EQ(stats.statistic[4].name, "cpu.current.total");
  EXPECT_EQ(stats.statistic[4].values[0].number, 4.5);
  EXPECT_EQ(stats.statistic[4].values[0].integer, 0);  // not an integer
  EXPECT_EQ(stats.statistic[0].values[0].integer, 4294967296);
  EXPECT_EQ(stats.statistic[13].values.size(), 8u);  // cpu.usage.history

  struct Case {
    const char* name;
    std::string body;
    bool decoded;
  };
  for (const Case& c :
       {Case{"html page", fixture("auth-401.html"), false}, Case{"empty body", "", false},
        Case{"truncated", R"({"vm":[{"name":"web01","memo)", false}, Case{"array", "[]", false},
        Case{"null", "null", true}, Case{"empty list", "{ }", true}}) {
    SCOPED_TRACE(c.name);
    list.vm.assign(1, Vm{});
    EXPECT_EQ(decode(c.body, list, error), c.decoded);
    EXPECT_EQ(error.empty(), c.decoded);
    EXPECT_TRUE(list.vm.empty());
  }

  // Members of the wrong type read as empty; digits in strings still count.
  ASSERT_TRUE(decode(R"({"VM":[{"Name":7,"memory":4294967296,"start_time":"17",
                                "cpu":{"topology":"2"},"id":"x"}, "junk"]})",
                     list, error));
  ASSERT_EQ(list.vm.size(), 2u);
  EXPECT_EQ(list.vm[0].name, "");
  EXPECT_EQ(list.vm[0].memory, "");
  EXPECT_EQ(list.vm[0].start_time, 17);
  EXPECT_EQ(list.vm[0].topology.cores, "");
  EXPECT_EQ(list.vm[0].id, "x");
  EXPECT_EQ(list.vm[1].id, "");

  Statistic one;
  ASSERT_TRUE(decode(R"({"values":{"value":[{"datum":"42"},{"datum":-3},{"datum":1e3},
                                            {"datum":18446744073709551615}]}})",
                     one, error));
  ASSERT_EQ(one.values.size(), 4u);
  EXPECT_EQ(one.values[0].number, 0);  // a string is no datum
  EXPECT_EQ(one.values[1].integer, -3);
  EXPECT_EQ(one.values[2].integer, 0);  // written as a fraction
  EXPECT_EQ(one.values[2].number, 1000);
  EXPECT_EQ(one.values[3].integer, 0);  // beyond 64 signed bits
}

TEST(WorkPoolTest, NestedBatchesFinishWithinTheBound) {
  WorkPool pool(4);
  std::atomic<int> running{0}, peak{0}, done{0};
  auto work = [&] {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++done;
  };
  pool.forEach(10, [&](size_t) {
    work();
    pool.forEach(3, [&](size_t) { work(); });
  });
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GE(peak.load(), 2);  // it did run side by side
}

// A pool's threads are lent to the next pool instead of ending with it.
TEST(WorkPoolTest, TheNextPoolRunsOnTheThreadsOfTheLastOne) {
  auto threadsOf = [](size_t width) {
    std::mutex mu;
    std::set<pid_t> ids;  // kernel thread ids: a new thread never has an old one's
    WorkPool pool(width);
    pool.forEach(width * 2, [&](size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(gettid());
    });
    ids.erase(gettid());
    return ids;
  };
  std::set<pid_t> first = threadsOf(4);
  ASSERT_FALSE(first.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // until they are parked
  std::set<pid_t> second = threadsOf(4);
  ASSERT_FALSE(second.empty());
  for (const auto& id : second) EXPECT_EQ(first.count(id), 1u);
}
