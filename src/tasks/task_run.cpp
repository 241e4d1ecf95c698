// Claims are leases in the database (TaskRun): they cover every process
// sharing the database, on one server or on every node of a cluster; the
// run renews them while its handlers work, and when a run or its process
// dies they expire, so no task stays claimed.
#include "tasks/task_run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/executor.h"
#include "base/lenient.h"
#include "base/log.h"
#include "base/metrics.h"
#include "tasks/tasks.h"

namespace quillon {
namespace {

// At most this many handlers run at once in one run: enough that paid
// orders do not queue behind one another's engine round trips, few enough
// for the database pool and the engine.
constexpr size_t kHandlersAtOnce = 32;
constexpr size_t kRefill = kHandlersAtOnce / 2;
// Tasks are claimed ahead of the handlers, as many as they get through in
// about this long (at least a window's worth, at most kMostClaimed): quick
// handlers then cost a claim round trip per hundreds of tasks, slow ones
// keep no more tasks from other runs than they are about to start.
constexpr std::chrono::milliseconds kClaimAhead{100};
constexpr size_t kMostClaimed = 512;
// Claims of ended handlers are given back once this many have gathered or
// this long after the last time, and when the run ends.
constexpr size_t kReleaseBatch = 256;
constexpr std::chrono::milliseconds kReleaseEvery{500};

// Type 0: marked under way before the request can leave, so no other run
// starts it again; the handler records the machine (or leaves the mark for
// resumeVm when no answer came).
void create(TaskStore& store, TaskHandlers& handlers, const DueTask& t, const CreationPlan& plan) {
  Result<bool> marked = store.markCreationUnderWay(t.taskId);
  if (!marked) {
    printLine("Task " + t.taskId + " left for a later run: " + marked.error().text);
    return;
  }
  if (marked.value()) handlers.createVM(t, plan);
}

void dispatch(TaskStore& store, TaskHandlers* handlers, const DueTask& t, int64_t type,
              const CreationPlan* plan) {
  if (!handlers) {
    printLine("Task " + t.taskId + " not handled: no provisioning handlers");
    return;
  }
  static const CreationPlan kNoPlan;
  try {
    if (type == 1)
      handlers->VMInitialization(t);
    else if (t.taskActive == "2")
      handlers->resumeVm(t, plan ? *plan : kNoPlan);
    else
      create(store, *handlers, t, plan ? *plan : kNoPlan);
  } catch (const std::exception& e) {
    printLine("Task " + t.taskId + " failed: " + e.what());
  } catch (...) {
    printLine("Task " + t.taskId + " failed");
  }
}

// The handlers of one run: up to `width` at once on threads of the run's
// own executor, each job carrying the claim keys to give back when it ends.
// Claims are taken and given back on the run's own thread only (its
// connection is not shared); jobs report their keys back through
// finished().
class Window {
 public:
  explicit Window(size_t width) : width_(width), threads_(width) {}

  size_t room() {
    std::lock_guard<std::mutex> lock(mu_);
    return width_ - busy_;
  }
  bool idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return busy_ == 0 && done_.empty();
  }
  size_t busy() {
    std::lock_guard<std::mutex> lock(mu_);
    return busy_;
  }
  // Jobs ended since the window was made.
  size_t completed() {
    std::lock_guard<std::mutex> lock(mu_);
    return completed_;
  }

  // False, with `keys` left to the caller, when no thread can be started
  // for the job and none is alive to take it later.
  bool submit(std::vector<std::string>& keys, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++busy_;
    }
    auto held = std::make_shared<Job>(Job{std::move(keys), std::move(job)});
    std::function<void()> run = [this, held] { ended(*held); };
    if (threads_.tryPost(run)) return true;
    keys = std::move(held->keys);
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    return false;
  }

  // The keys of the jobs that ended since the last call, after waiting
  // until `room` places are free or nothing runs, or until `until` passes.
  // Finishing jobs wake the waiter only then: quick handlers would
  // otherwise spend more on wake-ups than on their work.
  std::vector<std::string> finished(size_t room, std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    wanted_ = room;
    doneCv_.wait_until(lock, until, [this] { return ready(); });
    wanted_ = 0;
    std::vector<std::string> keys;
    keys.swap(done_);
    return keys;
  }

 private:
  struct Job {
    std::vector<std::string> keys;
    std::function<void()> run;
  };

  void ended(Job& job) {
    job.run();
    std::lock_guard<std::mutex> lock(mu_);
    done_.insert(done_.end(), job.keys.begin(), job.keys.end());
    --busy_;
    ++completed_;
    if (wanted_ && ready()) doneCv_.notify_one();
  }

  bool ready() const { return busy_ == 0 || width_ - busy_ >= wanted_; }

  size_t width_;
  size_t wanted_ = 0;  // places the run thread waits for; 0 when it does not wait
  std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<std::string> done_;
  size_t busy_ = 0;
  size_t completed_ = 0;
  // Last, so that it ends (running what was handed to it) before the
  // state its jobs report into.
  Executor threads_;
};

struct Row {
  const DueTask* task;
  int64_t type;
  bool handle;       // type 0, or type 1 with a service not at -3, first time in this run
  std::string name;  // a creation's VM name, "" otherwise
  std::unique_ptr<CreationPlan> plan;  // a creation's, as its handler read it
  bool deferred = false;               // its VM name is taken by another creation of this run
};

// One claim round: the tasks' keys (and their VM names') in one round trip,
// their state re-read in a second.
struct Claims {
  std::vector<bool> held;          // per key
  std::vector<std::string> state;  // per task key: its `active` now, "" when no longer joined
  std::string failure;             // set when the database could not say; nothing is handled
};

Claims claim(TaskRun& run, const std::vector<std::string>& keys,
             const std::vector<std::string>& taskIds) {
  const size_t tasks = taskIds.size();
  Claims c;
  c.held.assign(keys.size(), false);
  c.state.assign(tasks, "");
  if (keys.empty()) return c;
  Result<std::vector<bool>> held = run.claim(keys);
  if (!held) {
    c.failure = held.error().text;
    return c;
  }
  c.held = held.value();
  // Re-read after the claim: a run that finished or marked a task since our
  // selection has changed its flag.
  std::vector<std::string> heldTasks;
  for (size_t i = 0; i < tasks; ++i)
    if (c.held[i]) heldTasks.push_back(taskIds[i]);
  Result<std::vector<std::string>> state = run.currentState(heldTasks);
  if (!state) {
    c.failure = state.error().text;
    return c;
  }
  for (size_t i = 0, h = 0; i < tasks; ++i)
    if (c.held[i]) c.state[i] = state.value()[h++];
  return c;
}

std::string nameKey(const std::string& name) { return "vm-name:" + name; }

// Leases are renewed three times per term, so one renewal lost to a
// failing node or a write conflict does not let them lapse.
class Renewal {
 public:
  Renewal(TaskRun& run, const ClaimTerms& terms) : run_(run), every_(terms.lease / 3) {
    next_ = std::chrono::steady_clock::now() + every_;
  }
  std::chrono::steady_clock::time_point due() const { return next_; }
  void renewIfDue() {
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + every_;
    Result<Unit> r = run_.renew();
    if (!r) printLine("Task run: renewing its claims failed: " + r.error().text);
  }

 private:
  TaskRun& run_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point next_;
};

// A task claimed by this run, with the claim keys it holds.
struct Claimed {
  const Row* row;
  std::vector<std::string> own;
};

// How many tasks the run holds claimed at once (running and waiting), from
// the rate its handlers have ended at so far.
class Ahead {
 public:
  void started() {
    if (!begun_) begun_ = true, since_ = std::chrono::steady_clock::now();
  }
  size_t limit(size_t completed) const {
    if (!begun_ || completed == 0) return kHandlersAtOnce;
    auto spent = std::chrono::steady_clock::now() - since_;
    double perAhead =
        static_cast<double>(completed) * kClaimAhead.count() /
        std::max<double>(1.0, std::chrono::duration<double, std::milli>(spent).count());
    return std::clamp(static_cast<size_t>(perAhead), kHandlersAtOnce, kMostClaimed);
  }

 private:
  bool begun_ = false;
  std::chrono::steady_clock::time_point since_;
};

// Claims the next rows from `next`, up to `most` to be handled, their keys
// being each task, then each creation's VM name. Prints the "Running Task"
// line of every row it passes; tasks this run may handle join `ready`, the
// keys of the others go to `giveBack`. Returns where the next chunk starts.
size_t claimChunk(TaskRun& run, std::vector<Row>& rows, size_t next, size_t most,
                  std::unordered_set<std::string>& namesUnderWay, std::deque<Claimed>& ready,
                  std::vector<std::string>& giveBack) {
  size_t end = next;
  std::vector<size_t> picked;
  std::unordered_set<std::string> chunkNames;
  for (; end < rows.size() && picked.size() < most; ++end) {
    Row& r = rows[end];
    if (!r.handle) continue;
    if (!r.name.empty() && (namesUnderWay.count(r.name) || !chunkNames.insert(r.name).second)) {
      r.deferred = true;
      continue;
    }
    picked.push_back(end);
  }
  std::vector<std::string> keys, names, taskIds;
  for (size_t i : picked) {
    const Row& r = rows[i];
    keys.push_back(taskClaimKey(r.task->taskId));
    taskIds.push_back(r.task->taskId);
    if (!r.name.empty()) names.push_back(nameKey(r.name));
  }
  keys.insert(keys.end(), names.begin(), names.end());  // the names' keys follow the tasks'
  Claims claims = claim(run, keys, taskIds);

  for (size_t i = next, k = 0, n = 0; i < end; ++i) {
    const Row& r = rows[i];
    printLine("Running Task :  " + r.task->taskId);
    if (r.deferred)
      printLine("Task " + r.task->taskId +
                " skipped: its VM name is taken by a creation of this run");
    if (!r.handle || r.deferred) continue;
    size_t at = k++;
    // When the database could not say, the claim may still have taken the
    // keys (its reply lost on the way): they are given back all the same,
    // or the run's renewals would keep them from every other run. Giving
    // back a key this run does not hold changes nothing.
    const bool unsure = !claims.failure.empty();
    std::vector<std::string> own;
    if (claims.held[at] || unsure) own.push_back(keys[at]);
    bool nameHeld = true;
    if (!r.name.empty()) {
      size_t nameAt = picked.size() + n++;
      nameHeld = claims.held[nameAt];
      if (nameHeld || unsure) own.push_back(keys[nameAt]);
    }
    bool go = false;
    if (!claims.failure.empty())
      printLine("Task " + r.task->taskId + " skipped: " + claims.failure);
    else if (!claims.held[at])
      printLine("Task " + r.task->taskId + " skipped: another run is handling it");
    else if (!nameHeld)
      printLine("Task " + r.task->taskId + " skipped: another run is creating a VM of its name");
    else
      go = claims.state[at] == r.task->taskActive;
    if (!go) {
      giveBack.insert(giveBack.end(), own.begin(), own.end());
      continue;
    }
    if (!r.name.empty()) namesUnderWay.insert(r.name);
    ready.push_back({&r, std::move(own)});
  }
  return end;
}

}  // namespace

void task(TaskStore& store, TaskHandlers* handlers, const ClaimTerms& terms,
          const std::atomic<bool>* stopping) {
  Result<std::unique_ptr<TaskRun>> opened = store.openTaskRun(terms);
  if (!opened) {
    printLine("Task run ended: " + opened.error().text);
    return;
  }
  TaskRun& run = *opened.value();
  Result<std::vector<DueTask>> due = run.dueTasks();
  if (!due) {
    printLine("Task run ended: selecting due tasks failed: " + due.error().text);
    return;
  }

  metrics::countTasks(metrics::TaskOutcome::kDue, static_cast<int64_t>(due->size()));
  std::vector<Row> rows;
  std::unordered_set<std::string> seen;  // a task joined to two service rows runs once
  for (const DueTask& t : due.value()) {
    if (!t.problem.empty()) {
      printLine("Task " + t.taskId + " skipped: unreadable row: " + t.problem);
      continue;
    }
    int64_t type = lenient::parseInt(t.type);
    int64_t objectActive = lenient::parseInt(t.objectActive);
    bool handle = type == 0 || (type == 1 && objectActive != -3);
    handle = handle && seen.insert(t.taskId).second;
    Row row{&t, type, handle, "", nullptr};
    if (handle && type == 0 && handlers) {
      row.plan = handlers->planCreation(t);
      if (row.plan) row.name = row.plan->name;
    }
    rows.push_back(std::move(row));
  }

  // A VM name is the key of its order: one creation of a name at a time,
  // across runs and processes (its claim) and within this run (here).
  std::unordered_set<std::string> namesUnderWay;
  Window window(kHandlersAtOnce);
  Renewal renewal(run, terms);
  Ahead ahead;
  std::deque<Claimed> ready;          // claimed, waiting for a place in the window
  std::vector<std::string> finished;  // claims of ended handlers, not given back yet
  auto lastRelease = std::chrono::steady_clock::now();
  bool noThreads = false;  // a handler could not be started: the run winds down as when stopping
  for (size_t next = 0;; renewal.renewIfDue()) {
    if (noThreads || (stopping && stopping->load())) {
      if (next < rows.size()) rows.erase(rows.begin() + next, rows.end());
      for (const Claimed& c : ready) finished.insert(finished.end(), c.own.begin(), c.own.end());
      ready.clear();
    }
    if (next == rows.size() && ready.empty() && window.idle()) {
      run.release(finished);
      return;
    }
    // Claims of ended handlers are given back in batches: every release is
    // a write the database commits (and a cluster certifies), and a claim
    // of a finished task keeps nobody waiting.
    auto now = std::chrono::steady_clock::now();
    if (finished.size() >= kReleaseBatch || now - lastRelease >= kReleaseEvery) {
      run.release(finished);
      finished.clear();
      lastRelease = now;
    }

    // Claimed in chunks of at least half the limit (or what is left): a
    // claim round per finished task would cost quick handlers more than
    // they do.
    size_t limit = ahead.limit(window.completed());
    size_t held = window.busy() + ready.size();
    size_t refill = std::min(limit / 2, rows.size() - next);
    if (next < rows.size() && held + refill <= limit) {
      next = claimChunk(run, rows, next, limit - held, namesUnderWay, ready, finished);
      ahead.started();
    }
    while (!ready.empty() && window.room() > 0) {
      Claimed c = std::move(ready.front());
      ready.pop_front();
      metrics::countTasks(metrics::TaskOutcome::kClaimed);
      const Row& r = *c.row;
      if (!window.submit(c.own, [&store, handlers, &r] {
            dispatch(store, handlers, *r.task, r.type, r.plan.get());
          })) {
        // Its claims are given back with the others'; the handlers already
        // running keep theirs renewed until they end.
        printLine(
            "Task run: no thread could be started for a handler; the run claims nothing "
            "more and ends once its handlers have");
        finished.insert(finished.end(), c.own.begin(), c.own.end());
        noThreads = true;
        break;
      }
    }

    // Waits for places: for the claimed tasks to start, for enough to end
    // that a chunk can be claimed, or for the last to end.
    size_t places = 0;
    if (!ready.empty())
      places = std::min(kRefill, ready.size());
    else if (next == rows.size())
      places = kHandlersAtOnce;
    else if (limit < kHandlersAtOnce + refill)
      places = kHandlersAtOnce + refill - limit;
    std::vector<std::string> ended = window.finished(places, renewal.due());
    finished.insert(finished.end(), ended.begin(), ended.end());
  }
}

}  // namespace quillon
