// Scale-out: server processes sharing one database never handle a task at
// the same time, and a process killed mid-task leaves nothing stuck. The
// servers are this test binary itself, started with kServeFlag: it serves
// exactly like quillon-api, with provisioning steps that log each
// dispatch to a table of the test database.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "app/app.h"
#include "app/settings.h"
#include "app/wiring.h"
#include "store/mysql_connection.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/test_db.h"
#include "tasks/task_handlers.h"
#include "tasks/tasks.h"

namespace {

constexpr const char* kServeFlag = "--serve-with-logged-provisioning";
using namespace std::chrono_literals;

// The provisioning steps of a server process under test: each dispatch is
// a row of dispatch_log; tasks named in QUILLON_TEST_HOLD take a minute,
// the others a second; a bring-up task is switched off when done.
class LoggedProvisioning : public quillon::TaskHandlers {
 public:
  explicit LoggedProvisioning(quillon::Settings s)
      : settings_(std::move(s)), store_(quillon::makeMySqlStore(quillon::storeOptions(settings_))) {
    const char* hold = std::getenv("QUILLON_TEST_HOLD");
    hold_ = hold ? hold : "";
  }

  // A creation ends as the real one does once the engine answered: off.
  void createVM(const quillon::DueTask& task, const quillon::CreationPlan&) override {
    handle(task.taskId, "createVM");
    quillon::toggleTask(*store_, task.taskId, 0);
  }
  void resumeVm(const quillon::DueTask& task, const quillon::CreationPlan&) override {
    handle(task.taskId, "resumeVm");
    quillon::toggleTask(*store_, task.taskId, 0);
  }
  void VMInitialization(const quillon::DueTask& task) override {
    handle(task.taskId, "VMInitialization");
    quillon::toggleTask(*store_, task.taskId, 0);
  }

 private:
  void handle(const std::string& uuid, const std::string& kind) {
    quillon::mysql::ConnectOptions o;
    quillon::mysql::parseHostPort(settings_.MySQLHOST, o);
    o.user = settings_.MySQLUSER;
    o.password = settings_.MySQLPASS;
    o.database = settings_.MySQLDB;
    auto c = quillon::mysql::Connection::open(o);
    if (!c) return;
    (void)c.value()->execute("INSERT INTO dispatch_log VALUES (?, ?, ?, NOW(6), NULL)",
                             {uuid, kind, static_cast<int64_t>(getpid())});
    bool hold = ("," + hold_ + ",").find("," + uuid + ",") != std::string::npos;
    std::this_thread::sleep_for(hold ? 60s : 1s);
    (void)c.value()->execute(
        "UPDATE dispatch_log SET ended = NOW(6) WHERE uuid = ? AND pid = ? AND ended IS NULL",
        {uuid, static_cast<int64_t>(getpid())});
  }

  quillon::Settings settings_;
  std::shared_ptr<quillon::Store> store_;
  std::string hold_;
};

class SchedulerProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qtest::tempDir("scaleout");
    sink_ = std::make_unique<qtest::SyslogSink>(dir_ + "/log.sock");
    db_ = std::make_unique<qtest::TestDatabase>("scaleout");
    db_->exec(
        "CREATE TABLE dispatch_log (uuid VARCHAR(64), kind VARCHAR(32), pid INT, "
        "started DATETIME(6), ended DATETIME(6))");
  }

  std::unique_ptr<qtest::ServerProcess> server(const std::string& hold = "") {
    auto env = qtest::baseEnv(sink_->path());
    for (const auto& [k, v] : db_->env()) env[k] = v;
    env["QUILLON_TEST_HOLD"] = hold;
    return std::make_unique<qtest::ServerProcess>(
        env, 0, std::vector<std::string>{"/proc/self/exe", kServeFlag});
  }

  void order(const std::string& task, const std::string& related, int type, int active,
             int serviceActive) {
    db_->exec(
        "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
        "modification_date, active, objectName, details, related_invoice) VALUES (?, 7, 'VM', '', "
        "'c', NOW(), NOW(), ?, 'n', "
        "'[]', ?)",
        {related, serviceActive, related});
    db_->exec(
        "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
        "related_uuid, type, creation_date) VALUES (?, '{}', ?, '', 'APIGW', 'd', ?, ?, NOW())",
        {task, active, related, type});
  }

  // Waits (bounded) until `sql` gives `want`.
  bool waitFor(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (db_->scalar(sql) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<qtest::SyslogSink> sink_;
  std::unique_ptr<qtest::TestDatabase> db_;
};

TEST_F(SchedulerProcesses, TwoServersShareTheTasksAndHandleEachOnce) {
  // Both are up before anything is due: a server slow to start on a loaded
  // machine would otherwise find the other one done with every task.
  auto a = server();
  auto b = server();
  std::vector<std::string> tasks;
  // A run handles at most 32 at once and each handler takes a second, so
  // whichever server's run comes first gets through at most some 200 before
  // the other's next run (at most one 5 s interval later) finds the rest.
  for (int i = 0; i < 300; ++i) {
    tasks.push_back("create-" + std::to_string(i));
    order(tasks.back(), "inv-" + std::to_string(i), 0, 1, -1);
  }
  for (int i = 0; i < 6; ++i) {
    tasks.push_back("start-" + std::to_string(i));
    order(tasks.back(), "vm-" + std::to_string(i), 1, 1, 1);
  }
  ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM scheduler WHERE active = 1", "0", 120s))
      << a->output() << b->output();
  ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM dispatch_log WHERE ended IS NULL", "0", 10s));
  std::this_thread::sleep_for(6s);  // one more run in each: nothing is due any more

  std::map<std::string, int> dispatches;
  std::set<std::string> pids;
  for (const auto& r : db_->query("SELECT uuid, pid FROM dispatch_log")) {
    ++dispatches[*r[0]];
    pids.insert(*r[1]);
  }
  for (const auto& t : tasks) EXPECT_EQ(dispatches[t], 1) << t;
  EXPECT_EQ(dispatches.size(), tasks.size());
  EXPECT_EQ(pids.size(), 2u) << "both servers should have taken tasks";
  std::string out = a->output() + b->output();
  EXPECT_NE(out.find("skipped: another run is handling it"), std::string::npos) << out;
}

TEST_F(SchedulerProcesses, AServerKilledMidTaskLeavesNoTaskStuckAndItsCreationIsResumedOnce) {
  order("start-slow", "vm-slow", 1, 1, 1);
  order("create-slow", "inv-slow", 0, 0, -1);
  auto a = server("start-slow,create-slow");
  ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM dispatch_log WHERE uuid = 'start-slow'", "1", 15s));
  // While the first run is stuck in start-slow, the next run of the same
  // process passes it by and takes the creation task, which also hangs.
  db_->exec("UPDATE scheduler SET active = 1 WHERE uuid = 'create-slow'");
  ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM dispatch_log WHERE uuid = 'create-slow'", "1", 15s));
  EXPECT_NE(a->output().find("Task start-slow skipped: another run is handling it"),
            std::string::npos)
      << a->output();
  std::string killed = std::to_string(a->pid());
  ::kill(a->pid(), SIGKILL);
  a->kill();
  // The creation may have reached the engine: it is left marked under way.
  EXPECT_EQ(db_->scalar("SELECT active FROM scheduler WHERE uuid = 'create-slow'"), "2");

  auto b = server();
  ASSERT_TRUE(waitFor("SELECT COUNT(*) FROM scheduler WHERE active <> 0", "0", 20s)) << b->output();
  std::this_thread::sleep_for(6s);  // one more run: nothing is due any more
  std::string restarted = std::to_string(b->pid());
  std::multiset<std::string> dispatches;
  for (const auto& r : db_->query("SELECT uuid, kind, pid FROM dispatch_log"))
    dispatches.insert(*r[0] + " " + *r[1] + "@" + (*r[2] == killed ? "killed" : *r[2]));
  EXPECT_EQ(dispatches,
            (std::multiset<std::string>{
                "start-slow VMInitialization@killed", "create-slow createVM@killed",
                "start-slow VMInitialization@" + restarted, "create-slow resumeVm@" + restarted}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kServeFlag) {
    argv[1] = argv[0];
    return quillon::runServer(argc - 1, argv + 1,
                              [](const quillon::Settings& settings, const quillon::Services&) {
                                return std::make_shared<LoggedProvisioning>(settings);
                              });
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
