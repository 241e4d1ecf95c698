// The five-second scheduler: one thread that wakes once a second and
// starts each run of its job on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "store/store.h"
#include "tasks/task_handlers.h"

namespace quillon {

class Scheduler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Job = std::function<void()>;
  // Starts one run; the default puts it on a new detached thread, so runs
  // may overlap.
  using Launch = std::function<void(Job)>;

  // Registers the job: its first run is due `interval` after now.
  explicit Scheduler(Job job, std::chrono::seconds interval = std::chrono::seconds(5),
                     Clock clock = std::chrono::steady_clock::now, Launch launch = nullptr);
  ~Scheduler();  // stops the waking thread; runs already started go on
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread that calls tick() once a second.
  void start();
  // Starts no more runs, sets the flag that tells runs under way to claim
  // nothing more (stoppingFlag) and waits until they have ended or
  // `deadline` has passed; true when they all ended.
  bool stop(std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<const std::atomic<bool>> stoppingFlag() const { return stopping_; }
  // One wake-up: when the clock is at or past the next run, starts a run,
  // records the time as the last run and sets the next one an interval
  // later (stepped on while it would lie in the past). True when it ran.
  bool tick();

 private:
  Job job_;
  std::chrono::seconds interval_;
  Clock clock_;
  Launch launch_;
  std::chrono::steady_clock::time_point next_;
  std::chrono::steady_clock::time_point last_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  // Runs under way, counted from their launch to their end; shared with
  // the run threads, which may outlive this object.
  struct Runs {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;
  };
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

// The server's scheduler: `task` every five seconds on `store`, handing
// tasks to `handlers` (may be null), with claims that last `claimLease`
// unless renewed, already started.
std::unique_ptr<Scheduler> startTaskScheduler(std::shared_ptr<TaskStore> store,
                                              std::shared_ptr<TaskHandlers> handlers,
                                              std::chrono::milliseconds claimLease);

}  // namespace quillon
