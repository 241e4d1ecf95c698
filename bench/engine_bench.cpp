// The VM list and the dashboard of a customer with 50 VMs, through the real
// binary, against the simulated engine answering every request after 20 ms.
// Each is set against one VM's chain of engine requests made one after the
// other, measured in the same run with the same outbound client:
//   GET /ovirtListVMs   vs  NIC list -> disk attachments -> disk   (3 requests)
//   POST /ListServices  vs  statistics list -> 3 single statistics (4 requests)
// A private MariaDB holds the customer's 50 service rows. The engine sim runs
// as several processes (min(8, cores)), since one Python process answers
// only about one request per millisecond.
// Usage: engine_bench [--benchmark_...] ; QUILLON_BENCH_LATENCY_MS,
// QUILLON_BENCH_VMS and QUILLON_BENCH_ENGINE_WORKERS change the 20 ms, the
// 50 VMs and the number of engine processes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "engine/engine_client.h"
#include "support/engine_world.h"
#include "support/harness.h"
#include "support/test_db.h"
#include "transport/outbound.h"

namespace {

using nlohmann::json;

const std::string kOwnerId = "9805366c-dc6a-4bc3-9852-94f496fc4d0b";  // jdoe@IPA in the sim
const std::string kCredential = "Basic amRvZUBJUEE6UGFzc3cwcmQh";

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::string vmId(int i) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "22222222-0000-4000-8000-%012d", i);
  return buf;
}

int engineWorkers() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return envInt("QUILLON_BENCH_ENGINE_WORKERS", std::max(1, std::min(8, cores)));
}

struct Setup {
  qtest::Peers peers{
      {"--engine", "--identity", "--syslog", "--engine-workers", std::to_string(engineWorkers())}};
  qtest::PrivateMariaDb mariadb;
  std::unique_ptr<qtest::TestDatabase> db;
  std::unique_ptr<qtest::ServerProcess> server;
  std::shared_ptr<quillon::EngineClient> direct;  // for the reference chains
  std::string token;
  int vms = envInt("QUILLON_BENCH_VMS", 50);

  Setup() {
    mariadb.start();
    db = std::make_unique<qtest::TestDatabase>(mariadb.server(), "engine_bench");

    // jdoe's VMs: exactly `vms` of them, each with one NIC and one disk.
    json seed = {
        {"vms", json::array({{{"id", "9e846cae-af91-4b58-a80f-af498a85dfc4"}, {"delete", true}},
                             {{"id", "0b6f3c2d-8e1a-4d7b-b5c9-3a2e1f0d9c84"}, {"delete", true}}})}};
    for (int i = 0; i < vms; ++i) {
      seed["vms"].push_back(
          {{"id", vmId(i)},
           {"name", kOwnerId + "-_-bench" + std::to_string(i)},
           {"owner", "jdoe@IPA"},
           {"status", "up"},
           {"memory", "4294967296"},
           {"nics", {{{"name", "nic1"}, {"ips", {"10.0.0.5", "fe80::1"}}}}},
           {"disks", {{{"provisioned_size", "21474836480"}, {"actual_size", "1073741824"}}}}});
      db->exec(
          "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
          "modification_date, active, objectName, details, related_invoice) VALUES (?, 599200007, "
          "'VM', '', ?, NOW(), NOW(), 1, ?, "
          "'[]', ?)",
          {vmId(i), kOwnerId, "bench" + std::to_string(i), "inv" + std::to_string(i)});
    }
    peers.control(peers.enginePort(), "POST", "seed", seed.dump());

    server = std::make_unique<qtest::ServerProcess>(enginetest::serverEnv(peers, db->env()));

    qtest::Response login = qtest::http(server->port(), "POST", "/login",
                                        {{"Content-Type", "application/x-www-form-urlencoded"}},
                                        "username=jdoe&password=Passw0rd%21");
    token = json::parse(login.body, nullptr, false).value("access_token", "");
    if (token.empty()) throw std::runtime_error("login failed: " + login.body);

    direct = quillon::makeEngineClient({peers.engineURL(), "", ""},
                                       quillon::makeHttpClient({peers.ca(), 30, true}));

    int ms = envInt("QUILLON_BENCH_LATENCY_MS", 20);
    peers.control(peers.enginePort(), "POST", "latency", "{\"ms\":" + std::to_string(ms) + "}");
  }

  qtest::Response call(const std::string& method, const std::string& path) {
    return qtest::http(server->port(), method, path, {{"Authorization", "Bearer " + token}});
  }
};

Setup* setup = nullptr;

// The sim keeps every request in its log; emptying it between iterations
// (outside the timing) keeps its garbage collector from charging one
// benchmark for the requests of the ones before.
void freshLog(benchmark::State& state) {
  state.PauseTiming();
  setup->peers.control(setup->peers.enginePort(), "POST", "reset");
  state.ResumeTiming();
}

void check(benchmark::State& state, bool ok, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
}

using Chain = bool (*)(quillon::EngineClient&, int);

bool lookupChain(quillon::EngineClient& engine, int vm) {
  auto nics = engine.nics(vmId(vm), kCredential);
  auto attachments = engine.diskAttachments(vmId(vm), kCredential);
  bool ok = nics.ok() && attachments.ok() && attachments->doc.diskIds.size() == 1;
  return ok && engine.disk(attachments->doc.diskIds[0], kCredential).ok();
}

bool statisticsChain(quillon::EngineClient& engine, int vm) {
  auto list = engine.statistics(vmId(vm), kCredential);
  bool ok = list.ok() && list->doc.statistic.size() >= 5;
  for (size_t position : {4, 1, 0})
    if (ok) ok = engine.statistic(vmId(vm), list->doc.statistic[position].id, kCredential).ok();
  return ok;
}

// Every VM's chain at once from threads of the bench itself: what the
// simulated engine allows at best, with no server in between. Its own
// client, so that its connections end with the benchmark and the sim does
// not carry them into the next one.
bool allChainsAtOnce(quillon::EngineClient& engine, Chain chain) {
  std::vector<std::thread> threads;
  std::vector<char> ok(setup->vms, 0);
  for (int i = 0; i < setup->vms; ++i) threads.emplace_back([&, i] { ok[i] = chain(engine, i); });
  for (auto& t : threads) t.join();
  for (char c : ok)
    if (!c) return false;
  return true;
}

void allChainsBenchmark(benchmark::State& state, Chain chain) {
  auto engine = quillon::makeEngineClient({setup->peers.engineURL(), "", ""},
                                          quillon::makeHttpClient({setup->peers.ca(), 30, true}));
  (void)allChainsAtOnce(*engine, chain);  // opens its connections
  for (auto _ : state) {
    freshLog(state);
    check(state, allChainsAtOnce(*engine, chain), "chains failed");
  }
}

void BM_OneVMLookupChain(benchmark::State& state) {
  for (auto _ : state) {
    freshLog(state);
    check(state, lookupChain(*setup->direct, 0), "lookup chain failed");
  }
}

void BM_AllLookupChainsAtOnce(benchmark::State& state) { allChainsBenchmark(state, lookupChain); }

void BM_ListVM(benchmark::State& state) {
  for (auto _ : state) {
    freshLog(state);
    qtest::Response r = setup->call("GET", "/ovirtListVMs");
    json j = json::parse(r.body, nullptr, false);
    check(state,
          r.status == 200 && j["vm"].size() == static_cast<size_t>(setup->vms) &&
              j["vm"][setup->vms - 1]["Disk"].size() == 1,
          "listVM: " + std::to_string(r.status));
  }
}

void BM_OneVMStatisticsChain(benchmark::State& state) {
  for (auto _ : state) {
    freshLog(state);
    check(state, statisticsChain(*setup->direct, 0), "statistics chain failed");
  }
}

void BM_AllStatisticsChainsAtOnce(benchmark::State& state) {
  allChainsBenchmark(state, statisticsChain);
}

void BM_ListServices(benchmark::State& state) {
  for (auto _ : state) {
    freshLog(state);
    qtest::Response r = setup->call("POST", "/ListServices");
    json j = json::parse(r.body, nullptr, false);
    check(state, r.status == 200 && j["message"]["ActiveCount"] == std::to_string(setup->vms),
          "ListServices: " + r.body.substr(0, 200));
  }
}

// Keeps each benchmark's mean wall time to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred) seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
  void printRatio(const std::string& what, const std::string& reference, double target) {
    if (!seconds_.count(what) || !seconds_.count(reference)) return;
    double ratio = seconds_[what] / seconds_[reference];
    std::printf("%-28s / %-24s = %.2f (target <= %.1f) %s\n", what.c_str(), reference.c_str(),
                ratio, target, ratio <= target ? "ok" : "MISSED");
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(BM_OneVMLookupChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_ListVM)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_AllLookupChainsAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_OneVMStatisticsChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_ListServices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_AllStatisticsChainsAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup s;
  setup = &s;
  // One untimed round so that every measured request finds warm connections.
  (void)s.call("GET", "/ovirtListVMs");
  (void)s.call("POST", "/ListServices");
  (void)s.direct->nics(vmId(0), kCredential);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%d VMs, engine latency %d ms, %d engine processes\n", s.vms,
              envInt("QUILLON_BENCH_LATENCY_MS", 20), engineWorkers());
  reporter.printRatio("BM_ListVM", "BM_OneVMLookupChain", 3.0);
  reporter.printRatio("BM_ListServices", "BM_OneVMStatisticsChain", 1.5);
  // What the simulated engine itself allows: all chains at once, no server.
  reporter.printRatio("BM_AllLookupChainsAtOnce", "BM_OneVMLookupChain", 3.0);
  reporter.printRatio("BM_AllStatisticsChainsAtOnce", "BM_OneVMStatisticsChain", 1.5);
  benchmark::Shutdown();
  return 0;
}
