// One run of the periodic job on a real database: what it selects, whom it
// hands each task to, and what it does with rows and runs that go wrong.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/wiring.h"
#include "orders/documents.h"
#include "store/store.h"
#include "support/harness.h"
#include "support/test_db.h"
#include "tasks/task_run.h"
#include "tasks/tasks.h"

namespace {

using qtest::TestDatabase;
using namespace std::chrono_literals;

// Drives the periodic job, quillon::task, against a MySQL test database, with Recorder in place of
// the real provisioning handlers. Tests insert services and tasks with service and taskRow, run
// the job, and then compare the calls Recorder kept, the lines printed to stdout and the rows left
// behind. A task's active flag carries the state from one run to the next: 0 is idle, 1 is due and
// 2 is a creation under way. The claim tests also open runs on the store directly, so that a
// second owner, a short lease or a lost reply can be staged around the job. Handlers run on
// several threads, so Recorder keeps its counters and its database access behind locks.
struct Call {
  std::string handler, related, apiCall, uuid;
  std::string activeDuringCall;  // the task's flag while its handler ran
};

// Records every call; optionally slow, to make runs overlap.
class Recorder : public quillon::TaskHandlers {
 public:
  explicit Recorder(TestDatabase& db) : db_(db) {}

  // Like the real handler once the engine answered: the task goes off;
  // with `finish` false it stays marked, as when no answer came.
  void createVM(const quillon::DueTask& t, const quillon::CreationPlan&) override {
    creation("createVM", t);
  }
  void resumeVm(const quillon::DueTask& t, const quillon::CreationPlan&) override {
    creation("resumeVm", t);
  }
  // The plan's name comes from the JSON in the task's own call text, so two orders naming the same
  // VM get equal plan names and meet the job's one-creation-per-name rule. Rows from taskRow hold
  // plain text such as "call-of-c-0" instead, and the window test expects all 48 of those to run,
  // so they must not count as sharing a name.
  std::unique_ptr<quillon::CreationPlan> planCreation(const quillon::DueTask& t) const override {
    auto plan = std::make_unique<quillon::CreationPlan>();
    plan->name = quillon::requestedVmName(quillon::readAddVMRequest(t.apiCall));
    return plan;
  }
  // Leaves the task's flag alone, unlike the creations, so a bring-up task stays at 1 and is due
  // again in the next run. The hook comes before enter, so it has run before the delay starts.
  void VMInitialization(const quillon::DueTask& t) override {
    if (onEnter) onEnter();
    enter(t.taskId);
    record({"VMInitialization", t.relatedUuid, t.apiCall, t.taskId, flag(t.taskId)});
    leave(t.taskId);
  }

  // Hands out a copy taken under the lock, so a test can walk it while handlers are still
  // recording.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Counts recorded calls by task. A task never handled has no entry, and a caller reading it with
  // [] gets 0, which the sums over two tasks rely on.
  std::map<std::string, int> count() {
    std::map<std::string, int> n;
    for (const Call& c : calls()) ++n[c.uuid];
    return n;
  }
  // The largest number of handlers that were ever inside the same task together; 1 means no two
  // runs overlapped on any task.
  int mostAtOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_;
  }
  // The same peak taken over all tasks together, which is what the limit of 32 applies to.
  int mostHandlersAtOnce() {
    std::lock_guard<std::mutex> lock(mu_);
    return mostOverall_;
  }

  // Read by handler threads without a lock, so change it only between runs.
  bool finish = true;
  std::chrono::milliseconds delay{0};
  // Runs on the handler's thread with no lock held, possibly on many threads at once, so whatever
  // it touches must be thread-safe; the stop test stores to an atomic.
  std::function<void()> onEnter;  // called as a bring-up handler starts
  int inFlightNow() {
    std::lock_guard<std::mutex> lock(mu_);
    return overall_;
  }

 private:
  // The flag is read before the update to 0, so activeDuringCall shows what the job had written
  // before calling the handler. With finish false the row keeps its 2 and the next run chooses
  // resumeVm.
  void creation(const char* handler, const quillon::DueTask& t) {
    enter(t.taskId);
    record({handler, t.relatedUuid, t.apiCall, t.taskId, flag(t.taskId)});
    if (finish) {
      std::lock_guard<std::mutex> lock(dbMu_);
      db_.exec("UPDATE scheduler SET active = 0 WHERE uuid = ?", {t.taskId});
    }
    leave(t.taskId);
  }
  // Handlers share one TestDatabase, so their queries take turns on dbMu_.
  std::string flag(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(dbMu_);
    return db_.scalar("SELECT active FROM scheduler WHERE uuid = ?", {uuid});
  }
  void record(Call c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  // Counts the handler in before it sleeps, so that overlapping handlers see each other. The sleep
  // is outside the lock; holding mu_ through it would make the handlers run one after another and
  // hide any overlap.
  void enter(const std::string& uuid) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The increment comes first, so a second handler entering the same task while the first is
      // inside raises the count to 2 and the peak with it.
      most_ = std::max(most_, ++inFlight_[uuid]);
      mostOverall_ = std::max(mostOverall_, ++overall_);
    }
    std::this_thread::sleep_for(delay);
  }
  void leave(const std::string& uuid) {
    std::lock_guard<std::mutex> lock(mu_);
    --inFlight_[uuid];
    --overall_;
  }

  TestDatabase& db_;
  // mu_ guards the calls and counters, dbMu_ the database. No method holds both at once, so there
  // is no lock order to keep.
  std::mutex mu_, dbMu_;
  std::vector<Call> calls_;
  std::map<std::string, int> inFlight_;
  int most_ = 0;
  int overall_ = 0, mostOverall_ = 0;
};

// The id is stored both as the service's uuid and as its related_invoice, as for an order that has
// no VM yet. recordCreation later replaces the uuid, and the row can still be found by its
// invoice.
void service(TestDatabase& db, const std::string& uuid, int active) {
  db.exec(
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES (?, 7, 'VM', '', "
      "'c', NOW(), NOW(), ?, 'n', '[]', ?)",
      {uuid, active, uuid});
}

// Type 0 leads to a creation and type 1 to a bring-up. The call text contains the task's uuid, so
// a test can tell that a handler received its own row's text and not another's.
void taskRow(TestDatabase& db, const std::string& uuid, const std::string& related, int type,
             int active) {
  db.exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES (?, ?, ?, '', 'APIGW', 'd', ?, ?, NOW())",
      {uuid, "call-of-" + uuid, active, related, type});
}

// Captures stdout for one run. GoogleTest allows one capture at a time, so tests with runs on
// several threads capture once around all of them and call quillon::task directly.
std::string runOnce(quillon::Store& store, quillon::TaskHandlers* handlers) {
  testing::internal::CaptureStdout();
  quillon::task(store, handlers);
  return testing::internal::GetCapturedStdout();
}

// The newline makes the match end with the line: looking for "Running Task :  t-start" does not
// find "Running Task :  t-start-susp".
bool has(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST(SchedulerRun, HandsEachDueTaskToItsHandlerByTypeAndServiceState) {
  TestDatabase db("run_dispatch");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "inv-1", -1);
  service(db, "vm-1", 1);
  service(db, "vm-held", -3);
  service(db, "vm-susp", -2);
  // Being selected and being handled are separate columns because they differ: t-held and
  // t-other-type are announced as running yet reach no handler, while t-idle and t-orphan are not
  // selected at all. t-create-held shows that service state -3, which stops a bring-up, does not
  // stop a creation.
  struct Case {
    const char* uuid;
    const char* related;
    int type, active;
    const char* handler;  // "" when not handled
    bool selected;
    const char* activeAfter;
  } cases[] = {
      {"t-create", "inv-1", 0, 1, "createVM", true, "0"},
      {"t-start", "vm-1", 1, 1, "VMInitialization", true, "1"},
      {"t-start-susp", "vm-susp", 1, 1, "VMInitialization", true, "1"},
      {"t-held", "vm-held", 1, 1, "", true, "1"},
      {"t-create-held", "vm-held", 0, 1, "createVM", true, "0"},
      {"t-other-type", "vm-1", 2, 1, "", true, "1"},
      {"t-idle", "vm-1", 1, 0, "", false, "0"},
      {"t-orphan", "nowhere", 1, 1, "", false, "1"},
  };
  for (const Case& c : cases) taskRow(db, c.uuid, c.related, c.type, c.active);

  Recorder rec(db);
  std::string out = runOnce(*store, &rec);
  // Repeated calls for one task collapse into one map entry. Four cases expect a handler, so a
  // task handled twice would give five calls against four entries.
  std::map<std::string, Call> byUuid;
  for (const Call& call : rec.calls()) byUuid[call.uuid] = call;
  EXPECT_EQ(rec.calls().size(), byUuid.size()) << "a task was handled twice";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(has(out, std::string("Running Task :  ") + c.uuid), c.selected) << out;
    EXPECT_EQ(db.scalar("SELECT active FROM scheduler WHERE uuid = ?", {c.uuid}), c.activeAfter);
    if (!*c.handler) {
      EXPECT_EQ(byUuid.count(c.uuid), 0u);
      continue;
    }
    // Must stop here when the call is absent, since the [] below would insert an empty Call and
    // compare against that.
    ASSERT_EQ(byUuid.count(c.uuid), 1u);
    const Call& call = byUuid[c.uuid];
    EXPECT_EQ(call.handler, c.handler);
    EXPECT_EQ(call.related, c.related);
    EXPECT_EQ(call.apiCall, std::string("call-of-") + c.uuid);
  }
}

TEST(SchedulerRun, ACreationIsMarkedUnderWayAndResumedOnceWhenLeftSo) {
  TestDatabase db("run_create");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "inv-9", -1);
  taskRow(db, "t-9", "inv-9", 0, 1);
  Recorder rec(db);
  rec.finish = false;  // no answer from the engine: the mark stays
  runOnce(*store, &rec);
  EXPECT_EQ(db.scalar("SELECT active FROM scheduler WHERE uuid = 't-9'"), "2");
  rec.finish = true;
  runOnce(*store, &rec);
  // The resume before this one set the flag to 0, so this run finds nothing to do and the total
  // stays at two calls.
  runOnce(*store, &rec);
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The 2 is already in the row while createVM runs, so a process that dies inside the handler
  // leaves a creation to resume, not one to start again.
  EXPECT_EQ(calls[0].handler + " " + calls[0].activeDuringCall, "createVM 2");
  EXPECT_EQ(calls[1].handler + " " + calls[1].activeDuringCall, "resumeVm 2");
  EXPECT_EQ(db.scalar("SELECT active FROM scheduler WHERE uuid = 't-9'"), "0");

  // A second payment while the creation is under way does not make it due
  // again, so only the resume can pick it up.
  service(db, "inv-10", -1);
  taskRow(db, "t-10", "inv-10", 0, 2);
  // Stands for the payment's update, which matches idle tasks only: t-10 is at 2, so the statement
  // leaves it alone.
  db.exec("UPDATE scheduler SET active = 1 WHERE related_uuid = 'inv-10' AND active = 0");
  runOnce(*store, &rec);
  ASSERT_EQ(rec.calls().size(), 3u);
  EXPECT_EQ(rec.calls()[2].handler, "resumeVm");
}

TEST(SchedulerRun, HandlersRunSideBySideUpToTheBoundAndOneCreationPerVMName) {
  TestDatabase db("run_window");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  // 48 creations exceed the 32 that may run at once, so the run has to wait for places to free up
  // before it can finish them.
  for (int i = 0; i < 48; ++i) {
    service(db, "inv-" + std::to_string(i), -1);
    taskRow(db, "c-" + std::to_string(i), "inv-" + std::to_string(i), 0, 1);
  }
  // Two orders of one VM name (a customer who ordered "web" twice).
  for (const char* inv : {"inv-a", "inv-b"}) {
    service(db, inv, -1);
    // Written out here instead of through taskRow because the call text must be JSON with a name
    // for the two plans to match.
    db.exec(
        "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
        "related_uuid, type, creation_date) VALUES (?, ?, 1, '', 'APIGW', 'd', ?, 0, NOW())",
        {std::string("c-") + inv, R"({"JSON": {"name": "cust-_-web"}})", inv});
  }
  Recorder rec(db);
  rec.delay = 100ms;
  std::string out = runOnce(*store, &rec);
  EXPECT_GT(rec.mostHandlersAtOnce(), 1);
  EXPECT_LE(rec.mostHandlersAtOnce(), 32);
  auto n = rec.count();
  for (int i = 0; i < 48; ++i) EXPECT_EQ(n["c-" + std::to_string(i)], 1) << i;
  // Either order may win the name, so the sum is checked and not the winner.
  EXPECT_EQ(n["c-inv-a"] + n["c-inv-b"], 1) << out;
  EXPECT_NE(out.find("skipped: its VM name is taken by a creation of this run"), std::string::npos);
  // The winner's task is now at 0 and its name is no longer in use, so this run takes the other
  // order and the sum becomes 2.
  runOnce(*store, &rec);
  n = rec.count();
  EXPECT_EQ(n["c-inv-a"] + n["c-inv-b"], 2);
}

TEST(SchedulerRun, UnreadableRowsAreSkippedWithALineAndTheOthersStillRun) {
  TestDatabase db("run_null");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "vm-1", 1);
  db.exec(
      "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
      "modification_date, active, objectName, details, related_invoice) VALUES ('vm-null', 7, "
      "'VM', '', 'c', NOW(), NOW(), NULL, "
      "'n', '[]', 'vm-null')");
  // Each row has a single NULL in a different place: the type, the call text, or the state of the
  // service it points to. That way every unreadable column is tried by itself.
  db.exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES ('t-null-type', '{}', 1, '', 'APIGW', '', 'vm-1', "
      "NULL, "
      "NOW()), ('t-null-call', NULL, 1, '', 'APIGW', '', 'vm-1', 1, NOW()), "
      "('t-null-service', '{}', 1, '', 'APIGW', '', 'vm-null', 1, NOW())");
  taskRow(db, "t-good", "vm-1", 1, 1);
  Recorder rec(db);
  std::string out = runOnce(*store, &rec);
  ASSERT_EQ(rec.calls().size(), 1u) << out;
  EXPECT_EQ(rec.calls()[0].uuid, "t-good");
  for (const char* bad : {"t-null-type", "t-null-call", "t-null-service"}) {
    EXPECT_NE(out.find(std::string("Task ") + bad + " skipped: unreadable row"), std::string::npos)
        << out;
    // The row is rejected before the job announces it, so an unreadable task never shows up as
    // running.
    EXPECT_FALSE(has(out, std::string("Running Task :  ") + bad));
  }
}

TEST(SchedulerRun, AFailedSelectionEndsTheRunWithALine) {
  TestDatabase db("run_broken");
  // The server still answers with the table gone, so this half fails at the query; the half below
  // fails at the connection.
  db.exec("DROP TABLE scheduler");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  Recorder rec(db);
  std::string out = runOnce(*store, &rec);
  EXPECT_NE(out.find("Task run ended: selecting due tasks failed"), std::string::npos) << out;

  quillon::Settings unreachable = db.settings();
  unreachable.MySQLHOST = "127.0.0.1:" + std::to_string(qtest::freePort());
  // The temporary store lives until the end of this statement, and so through the whole run.
  out = runOnce(*quillon::makeMySqlStore(quillon::storeOptions(unreachable)), &rec);
  EXPECT_NE(out.find("Task run ended: "), std::string::npos) << out;
  // The printed error may describe the connection but must not contain the password.
  EXPECT_EQ(out.find(unreachable.MySQLPASS), std::string::npos);
  EXPECT_TRUE(rec.calls().empty());
}

TEST(SchedulerRun, OverlappingRunsNeverHandleOneTaskAtOnce) {
  // Slow handlers make runs claim one task at a time, quick ones make them
  // claim many per round trip; both must keep every task to one run.
  struct Case {
    std::chrono::milliseconds delay;
    int creations;
  } cases[] = {{15ms, 12}, {0ms, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay.count());
    TestDatabase db("run_overlap");
    auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
    for (int i = 0; i < c.creations; ++i) {
      service(db, "inv-" + std::to_string(i), -1);
      taskRow(db, "c-" + std::to_string(i), "inv-" + std::to_string(i), 0, 1);
    }
    service(db, "vm-up", 1);
    for (int i = 0; i < 4; ++i) taskRow(db, "s-" + std::to_string(i), "vm-up", 1, 1);

    Recorder rec(db);
    rec.delay = c.delay;
    // One capture spans all six runs, because runOnce would start a second one while the first was
    // still open.
    testing::internal::CaptureStdout();
    std::vector<std::thread> runs;
    for (int r = 0; r < 6; ++r)
      runs.emplace_back([&, r] {
        // Starts the runs in three pairs: with a delay of 15 ms they begin at 0, 45 and 90 ms, so
        // later runs land in the middle of earlier ones. With no delay all six start together.
        std::this_thread::sleep_for(c.delay * (r % 3) * 3);
        quillon::task(*store, &rec);
      });
    for (auto& t : runs) t.join();
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(rec.mostAtOnce(), 1);
    auto n = rec.count();
    // Exactly one, even with six runs: the handler sets the flag to 0 before the claim can pass
    // on, so a later run must not act on the state it had read earlier.
    for (int i = 0; i < c.creations; ++i) EXPECT_EQ(n["c-" + std::to_string(i)], 1) << i;
    // Bring-up tasks stay active, so later runs may look at them again.
    for (int i = 0; i < 4; ++i) EXPECT_GE(n["s-" + std::to_string(i)], 1) << i;
    EXPECT_NE(out.find("skipped: another run is handling it"), std::string::npos);
  }
}

// A stopping server: a run claims nothing once told, and ends only after
// the handlers it had started.
TEST(SchedulerRun, AStoppingRunClaimsNothingMoreAndWaitsForItsHandlers) {
  struct Case {
    const char* what;
    bool stopBefore;
    // With 40 tasks due, 32 is the full first window. The remaining 8 must not be claimed once the
    // flag is set.
    size_t handled;
  };
  for (const Case& c : {Case{"stopped before the run", true, 0},
                        Case{"stopped as the first handler starts", false, 32}}) {
    SCOPED_TRACE(c.what);
    TestDatabase db("run_stop");
    auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
    service(db, "vm-up", 1);
    for (int i = 0; i < 40; ++i) taskRow(db, "s-" + std::to_string(i), "vm-up", 1, 1);
    Recorder rec(db);
    // The hook sets the flag before this delay begins, so the stop is in place well before any
    // handler ends and frees a place for another task.
    rec.delay = 100ms;
    std::atomic<bool> stopping{c.stopBefore};
    rec.onEnter = [&] { stopping = true; };
    testing::internal::CaptureStdout();
    quillon::task(*store, &rec, {}, &stopping);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.calls().size(), c.handled) << "the first window of handlers, and no more";
    EXPECT_EQ(rec.inFlightNow(), 0) << "the run ended before its handlers";
    // Their claims were given back: another run takes the rest.
    Recorder later(db);
    // Bring-up tasks stay active, so all 40 are due again. A claim the stopped run had kept would
    // leave this count short.
    runOnce(*store, &later);
    EXPECT_EQ(later.calls().size(), 40u);
  }
}

TEST(SchedulerRun, AClaimHoldsWhileRenewedAndIsTakenOverOnlyOnceItsLeaseHasEnded) {
  TestDatabase db("run_claim");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "vm-1", 1);
  taskRow(db, "t-claimed", "vm-1", 1, 1);
  Recorder rec(db);

  // Another process's run, whose lease is short; its connection stays open
  // throughout, so only the lease decides. Each step below keeps a second
  // or more from the lease's end, so a slow run cannot cross it.
  quillon::ClaimTerms shortLease;
  // Timeline: claimed at 0 s, renewed at 2 s and so held until 5 s, checked at 4 s. That is past
  // the first term, which ended at 3 s, but a second before the renewed one ends.
  shortLease.lease = 3000ms;
  auto other = store->openTaskRun(shortLease);
  ASSERT_TRUE(other.ok());
  const std::string key = quillon::taskClaimKey("t-claimed");
  // claim answers with one flag per key, in the order of the keys.
  ASSERT_TRUE(other.value()->claim({key}).value().at(0));
  ASSERT_TRUE(other.value()->claim({key}).value().at(0)) << "its holder may claim it again";
  std::string out = runOnce(*store, &rec);
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_NE(out.find("Task t-claimed skipped: another run is handling it"), std::string::npos);

  // Renewed past its first term, it is still held.
  std::this_thread::sleep_for(2000ms);
  ASSERT_TRUE(other.value()->renew().ok());
  std::this_thread::sleep_for(2000ms);
  runOnce(*store, &rec);
  EXPECT_TRUE(rec.calls().empty()) << "taken over while its holder renewed it";

  // No longer renewed: a later run takes it once the lease has ended.
  auto end = std::chrono::steady_clock::now() + 15s;
  // Polls instead of sleeping for a fixed time. It stops at the first call, so the count below is
  // 1 although the bring-up task remains due.
  while (rec.calls().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    runOnce(*store, &rec);
  }
  EXPECT_EQ(rec.count()["t-claimed"], 1);
}

TEST(SchedulerRun, AClaimGivenBackKeepsOthersOffUntilItsSpacingHasPassed) {
  TestDatabase db("run_spacing");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  quillon::ClaimTerms spaced;
  spaced.spacing = 1200ms;
  auto a = store->openTaskRun(spaced);
  auto b = store->openTaskRun({});
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a.value()->claim({"k-spaced", "k-plain"}).value(), (std::vector<bool>{true, true}));
  a.value()->release({"k-spaced"});
  // The two keys are refused for different reasons: k-spaced was given back but its spacing is
  // still running, and k-plain is still held by a.
  EXPECT_EQ(b.value()->claim({"k-spaced", "k-plain"}).value(), (std::vector<bool>{false, false}));
  a.value()->release({"k-plain"});
  // Renewing must leave the released keys alone. If it extended k-spaced or k-plain as well, b
  // could be refused after the 1.5 s sleep, although the spacing of 1.2 s has passed.
  ASSERT_TRUE(a.value()->renew().ok()) << "a renewal of the run's other claims";
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b.value()->claim({"k-spaced", "k-plain"}).value(), (std::vector<bool>{true, true}));

  // With no spacing a claim given back is free at once.
  auto c = store->openTaskRun({});
  b.value()->release({"k-plain"});
  EXPECT_EQ(c.value()->claim({"k-plain"}).value(), std::vector<bool>{true});
}

// Runs whose first claim statement reaches the database but whose reply is
// lost on the way back, as when the connection breaks just after it.
class LostClaimReply : public quillon::TaskStore {
 public:
  // Keeps a reference, so the real store must outlive this wrapper.
  explicit LostClaimReply(quillon::Store& real) : real_(real) {}
  quillon::Result<quillon::Unit> setTaskActive(const std::string& id, int64_t active) override {
    return real_.setTaskActive(id, active);
  }
  quillon::Result<bool> markCreationUnderWay(const std::string& id) override {
    return real_.markCreationUnderWay(id);
  }
  quillon::Result<bool> markBringUpUnderWay(const std::string& id) override {
    return real_.markBringUpUnderWay(id);
  }
  // Wraps every run it opens in a new Run with its own lost_ flag, so each run loses its first
  // claim reply. A failure to open is passed on as it is.
  quillon::Result<std::unique_ptr<quillon::TaskRun>> openTaskRun(
      const quillon::ClaimTerms& terms) override {
    auto run = real_.openTaskRun(terms);
    if (!run) return run.error();
    return std::unique_ptr<quillon::TaskRun>(std::make_unique<Run>(std::move(run).value()));
  }

 private:
  class Run : public quillon::TaskRun {
   public:
    explicit Run(std::unique_ptr<quillon::TaskRun> inner) : inner_(std::move(inner)) {}
    const std::string& owner() const override { return inner_->owner(); }
    quillon::Result<std::vector<quillon::DueTask>> dueTasks() override {
      return inner_->dueTasks();
    }
    // The inner claim runs before the reply is dropped, so the keys really are taken while the
    // caller sees an error. Later claims return the true answer.
    quillon::Result<std::vector<bool>> claim(const std::vector<std::string>& keys) override {
      auto held = inner_->claim(keys);
      if (lost_) return held;
      lost_ = true;
      return quillon::makeError(quillon::ErrorKind::kDatabase, "Lost connection to server");
    }
    quillon::Result<quillon::Unit> renew() override { return inner_->renew(); }
    // Passed through unchanged, so keys the job gives back after the lost reply are released in
    // the database.
    void release(const std::vector<std::string>& keys) override { inner_->release(keys); }
    quillon::Result<std::vector<std::string>> currentState(
        const std::vector<std::string>& ids) override {
      return inner_->currentState(ids);
    }

   private:
    std::unique_ptr<quillon::TaskRun> inner_;
    bool lost_ = false;
  };
  quillon::Store& real_;
};

TEST(SchedulerRun, KeysAClaimMayHaveTakenWithoutAReplyAreGivenBack) {
  TestDatabase db("run_lost_claim");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "vm-1", 1);
  taskRow(db, "t-lost", "vm-1", 1, 1);
  service(db, "inv-w", -1);
  // A creation with a readable name makes the job claim a VM-name key besides the task keys, so
  // both kinds are covered by the lost reply.
  db.exec(
      "INSERT INTO scheduler (uuid, task_apiCall, active, cron_expression, origin, description, "
      "related_uuid, type, creation_date) VALUES ('c-lost', ?, 1, '', 'APIGW', 'd', 'inv-w', 0, "
      "NOW())",
      {R"({"JSON": {"name": "cust-_-web"}})"});
  LostClaimReply lossy(*store);
  Recorder rec(db);
  testing::internal::CaptureStdout();
  quillon::task(lossy, &rec);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_NE(out.find("Task t-lost skipped: Lost connection to server"), std::string::npos) << out;
  // Two task keys and one VM-name key make 3. Rows stay in the table after a release, so this
  // count proves the claim happened, and the claim below proves the keys are free again.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM task_claim"), "3") << "the claim did take the keys";

  // The next run finds the task and the VM name free, not held for a lease.
  auto next = store->openTaskRun({});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value()
                ->claim({quillon::taskClaimKey("t-lost"), quillon::taskClaimKey("c-lost"),
                         "vm-name:cust-_-web"})
                .value(),
            (std::vector<bool>{true, true, true}));
}

// The address space of a process of its own is nearly spent, so no thread
// can be started for the run's handlers: the run ends with a line instead
// of an exception, and gives back what it claimed.
constexpr const char* kSpentFlag = "QUILLON_TEST_SPENT_ADDRESS_SPACE";

// Reads this process's virtual size in bytes. For a line "VmSize:   20480 kB", the text after the
// first 7 characters parses to 20480, giving 20971520. Returns 0 when there is no such line.
size_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;  // kB
  return 0;
}

TEST(SchedulerRun, ARunThatCannotStartAHandlerEndsWithALineAndGivesBackItsClaims) {
  // Without the variable, this is the parent: it reruns only this test in a child process and
  // judges its output, so the lowered limit never touches the other tests.
  if (!std::getenv(kSpentFlag)) {
    // The link is resolved here because popen starts a shell, where /proc/self/exe would name the
    // shell and not this test binary.
    const std::string command =
        std::string(kSpentFlag) + "=1 " + std::filesystem::read_symlink("/proc/self/exe").string() +
        " --gtest_filter=" +
        testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
        testing::UnitTest::GetInstance()->current_test_info()->name() + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    // Reads to the end before pclose; a child with a lot of output could otherwise block on a full
    // pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    // Checked before the pass line, because a skipped child also exits with 0 but does not report
    // one passed test.
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  // Everything that needs room, the store and the rows included, is set up before the limit goes
  // down.
  TestDatabase db("run_no_threads");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "vm-1", 1);
  for (int i = 0; i < 3; ++i) taskRow(db, "t-" + std::to_string(i), "vm-1", 1, 1);
  Recorder rec(db);
  testing::internal::CaptureStdout();
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
  // Room for the run's statements, none for a thread's stack.
  rlimit spent = before;
  // Leaves 2 MiB (2 << 20 = 2097152 bytes) above what is in use now, less than the usual 8 MiB
  // thread stack on Linux. Only the soft limit changes, so the process may raise it again
  // afterwards.
  spent.rlim_cur = addressSpaceInUse() + (2 << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &spent), 0);
  // Tries a thread first, since the limit may not prevent one, for example when a stack can be
  // reused. In that case the job is not run and the test skips.
  bool threadStarted = true;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    threadStarted = false;
  }
  // An exception is kept as text and judged later, so that the limit is restored before any
  // assertion can leave the test.
  std::string thrown;
  try {
    if (!threadStarted) quillon::task(*store, &rec);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  // Comes before the output is collected and the checks run, as those need memory too.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
  std::string out = testing::internal::GetCapturedStdout();
  if (threadStarted) GTEST_SKIP() << "a thread could still be started";
  EXPECT_EQ(thrown, "");
  EXPECT_TRUE(rec.calls().empty());
  EXPECT_NE(out.find("Task run: no thread could be started for a handler"), std::string::npos)
      << out;
  Recorder later(db);
  runOnce(*store, &later);
  EXPECT_EQ(later.calls().size(), 3u) << "the claims were given back";
}

TEST(SchedulerRun, ClaimsThatEndedOverAnHourAgoAreDeletedWhenARunOpens) {
  TestDatabase db("run_prune");
  db.exec(
      "INSERT INTO task_claim (claim_key, name, owner, lease_until, taken_at, renewed_at) VALUES "
      "(SHA2('old', 256), 'old', 'o', NOW(6) - INTERVAL 2 HOUR, NOW(6) - INTERVAL 2 HOUR, "
      "NOW(6) - INTERVAL 2 HOUR), (SHA2('recent', 256), 'recent', 'o', NOW(6) - INTERVAL 1 MINUTE, "
      "NOW(6) - INTERVAL 2 MINUTE, NOW(6) - INTERVAL 2 MINUTE)");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  // Nothing is claimed here: opening the run is enough to delete the old row. What counts is
  // lease_until, 2 hours past for one row and 1 minute for the other.
  ASSERT_TRUE(store->openTaskRun({}).ok());
  EXPECT_EQ(db.scalar("SELECT GROUP_CONCAT(name) FROM task_claim"), "recent");
}

TEST(SchedulerRun, OnlyTheHolderOfACreationsClaimRecordsIt) {
  TestDatabase db("run_fence");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  service(db, "inv-f", -1);
  // The creation is already under way (2), and its order's bring-up task waits idle (0) until the
  // VM exists.
  taskRow(db, "c-f", "inv-f", 0, 2);
  taskRow(db, "i-f", "inv-f", 1, 0);
  quillon::ClaimTerms shortLease;
  shortLease.lease = 500ms;
  auto first = store->openTaskRun(shortLease);
  ASSERT_TRUE(first.value()->claim({quillon::taskClaimKey("c-f")}).value().at(0));
  std::this_thread::sleep_for(700ms);  // its lease ends: a later run takes the task over
  auto second = store->openTaskRun({});
  ASSERT_TRUE(second.value()->claim({quillon::taskClaimKey("c-f")}).value().at(0));

  // The first owner's lease ended and another run holds the key, so its late result is refused.
  // The checks below show that neither table changed.
  EXPECT_FALSE(store->recordCreation("inv-f", "c-f", "vm-late", first.value()->owner()).value());
  EXPECT_FALSE(store->recordCreation("inv-f", "c-f", "vm-none", "").value());
  EXPECT_EQ(db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = 'inv-f'"), "inv-f");
  EXPECT_EQ(db.scalar("SELECT active FROM scheduler WHERE uuid = 'c-f'"), "2");
  // Success changes three things together: the service takes the VM's id in place of the
  // invoice's, and the bring-up task is pointed at that id and switched to 1, which makes it due.
  EXPECT_TRUE(store->recordCreation("inv-f", "c-f", "vm-f", second.value()->owner()).value());
  EXPECT_EQ(db.scalar("SELECT uuid FROM service_profile WHERE related_invoice = 'inv-f'"), "vm-f");
  EXPECT_EQ(db.scalar("SELECT CONCAT(related_uuid, ' ', active) FROM scheduler WHERE uuid = 'i-f'"),
            "vm-f 1");
}

TEST(SchedulerRun, TaskRowsKeepTheirTypeAndStateAndAFailedToggleOnlyPrints) {
  TestDatabase db("add_task");
  auto store = quillon::makeMySqlStore(quillon::storeOptions(db.settings()));
  // Type and flag differ in a-1 and a-10 but match in a-0, so values stored in each other's column
  // would show in the a-10 case.
  struct Case {
    const char* uuid;
    int64_t type, active;
    const char *storedType, *storedActive;
  } cases[] = {{"a-1", 1, 1, "1", "1"}, {"a-0", 0, 0, "0", "0"}, {"a-10", 1, 0, "1", "0"}};
  auto newTask = [](const std::string& uuid, int64_t type, int64_t active) {
    quillon::NewTask t;
    t.taskId = uuid;
    t.apiCall = "{}";
    t.active = active;
    t.origin = "APIGW";
    t.description = "VM Start";
    t.relatedUuid = "vm";
    t.type = type;
    return t;
  };
  for (const Case& c : cases) {
    // Each case is the initialization task of an order of its own.
    quillon::PlacedOrder order{"APIGW-Ovirt-addVMTask",
                               "APIGW-Ovirt-CloudInit",
                               newTask(std::string("c-") + c.uuid, 0, 0),
                               {std::string("inv-") + c.uuid, "7", "cust", "n", "[]"},
                               newTask(c.uuid, c.type, c.active)};
    ASSERT_TRUE(store->storeOrder(order).ok());
    auto row = db.query(
        "SELECT type, active, cron_expression, origin, description, related_uuid "
        "FROM scheduler WHERE uuid = ?",
        {c.uuid});
    // The row must exist before its columns are dereferenced below.
    ASSERT_EQ(row.size(), 1u) << c.uuid;
    EXPECT_EQ(*row[0][0], c.storedType);
    EXPECT_EQ(*row[0][1], c.storedActive);
    EXPECT_EQ(*row[0][3] + "|" + *row[0][4] + "|" + *row[0][5], "APIGW|VM Start|vm");
  }
  // a-1 was stored with 1, so reading 0 afterwards shows a real change.
  quillon::toggleTask(*store, "a-1", 0);
  EXPECT_EQ(db.scalar("SELECT active FROM scheduler WHERE uuid = 'a-1'"), "0");

  quillon::Settings down = db.settings();
  down.MySQLHOST = "127.0.0.1:" + std::to_string(qtest::freePort());
  auto gone = quillon::makeMySqlStore(quillon::storeOptions(down));
  testing::internal::CaptureStdout();
  // toggleTask gives its caller no result, so the printed line, with the task's id in it, is the
  // one sign that the update failed.
  quillon::toggleTask(*gone, "a-2", 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("toggleTask a-2: "), std::string::npos) << out;
}

}  // namespace
