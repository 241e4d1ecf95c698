// One run of the five-second job over 10,000 due tasks whose handlers do
// nothing, beside the bare selection of the same rows (the reference).
// Needs the QUILLON_TEST_MYSQL_* database of scripts/lib/mariadb.sh
// (bench/store-load starts one and runs this).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "app/wiring.h"
#include "store/store.h"
#include "support/test_db.h"
#include "tasks/task_run.h"

namespace {

constexpr int kTasks = 10000;

class DoNothing : public quillon::TaskHandlers {
 public:
  void createVM(const quillon::DueTask&, const quillon::CreationPlan&) override {}
  void resumeVm(const quillon::DueTask&, const quillon::CreationPlan&) override {}
  void VMInitialization(const quillon::DueTask&) override {}
};

// kTasks service rows, each with one active task of `type`.
qtest::TestDatabase& database(int type) {
  static std::map<int, std::unique_ptr<qtest::TestDatabase>> dbs;
  auto& db = dbs[type];
  if (db) return *db;
  db = std::make_unique<qtest::TestDatabase>("bench_type" + std::to_string(type));
  const std::string call(600, 'x');  // about the size of a stored start request
  for (int batch = 0; batch < kTasks; batch += 1000) {
    std::string services =
        "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
        "modification_date, active, objectName, details, related_invoice) VALUES ";
    std::string tasks =
        "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
        "related_uuid, type, creation_date) VALUES ";
    for (int i = batch; i < batch + 1000; ++i) {
      std::string id = "obj-" + std::to_string(i);
      std::string sep = i == batch ? "" : ",";
      services += sep + "('" + id + "', 7, 'VM', '', 'c', NOW(), NOW(), " +
                  (type == 0 ? "-1" : "1") + ", 'n', '[]', '" + id + "')";
      tasks += sep + "('task-" + std::to_string(i) + "', '" + call + "', 1, '', 'APIGW', 'd', '" +
               id + "', " + std::to_string(type) + ", NOW())";
    }
    db->exec(services);
    db->exec(tasks);
  }
  return *db;
}

// The run's console lines go to a file, as they would to a log collector.
class QuietStdout {
 public:
  QuietStdout() : saved_(dup(1)) {
    int fd = open("/tmp/quillon-scheduler-bench.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~QuietStdout() {
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_SelectDueTasks(benchmark::State& state) {
  auto store = quillon::makeMySqlStore(quillon::storeOptions(database(1).settings()));
  for (auto _ : state) {
    auto run = store->openTaskRun({});
    auto due = run.value()->dueTasks();
    if (!due || due->size() != kTasks) state.SkipWithError("selection failed");
  }
}

void BM_RunBringUpTasks(benchmark::State& state) {
  auto store = quillon::makeMySqlStore(quillon::storeOptions(database(1).settings()));
  DoNothing handlers;
  for (auto _ : state) {
    QuietStdout quiet;
    quillon::task(*store, &handlers);
  }
}

// Creation tasks are marked under way before their (do-nothing) request,
// so each iteration first makes them all due again, untimed.
void BM_RunCreationTasks(benchmark::State& state) {
  qtest::TestDatabase& db = database(0);
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  DoNothing handlers;
  for (auto _ : state) {
    state.PauseTiming();
    db.exec("UPDATE scheduler SET active = 1");
    state.ResumeTiming();
    QuietStdout quiet;
    quillon::task(*store, &handlers);
  }
  if (db.scalar("SELECT COUNT(*) FROM scheduler WHERE active = 1") != "0")
    state.SkipWithError("creation tasks were not all handled");
}

}  // namespace

BENCHMARK(BM_SelectDueTasks)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunBringUpTasks)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunCreationTasks)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
