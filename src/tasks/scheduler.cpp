// Runs start on their own threads whatever earlier runs are doing: a slow
// engine must not hold back the tasks of other orders. Overlap is safe
// because each run claims a task before handling it (task_run.cpp).
#include "tasks/scheduler.h"

#include "base/log.h"
#include "base/metrics.h"
#include "tasks/task_run.h"

namespace quillon {

Scheduler::Scheduler(Job job, std::chrono::seconds interval, Clock clock, Launch launch)
    : job_(std::move(job)),
      interval_(interval),
      clock_(std::move(clock)),
      launch_(std::move(launch)) {
  if (!launch_) launch_ = [](Job j) { std::thread(std::move(j)).detach(); };
  next_ = clock_() + interval_;
}

Scheduler::~Scheduler() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::start() {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) break;
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

bool Scheduler::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  *stopping_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::unique_lock<std::mutex> lock(runs_->mu);
  return runs_->ended.wait_until(lock, deadline, [this] { return runs_->running == 0; });
}

bool Scheduler::tick() {
  auto now = clock_();
  if (now < next_) return false;
  {
    std::lock_guard<std::mutex> lock(runs_->mu);
    ++runs_->running;
  }
  launch_([job = job_, runs = runs_] {
    job();
    std::lock_guard<std::mutex> lock(runs->mu);
    --runs->running;
    runs->ended.notify_all();
  });
  last_ = now;
  next_ = now + interval_;
  while (next_ <= now) next_ += interval_;
  return true;
}

std::unique_ptr<Scheduler> startTaskScheduler(std::shared_ptr<TaskStore> store,
                                              std::shared_ptr<TaskHandlers> handlers,
                                              std::chrono::milliseconds claimLease) {
  // A claim given back keeps the other instances' runs off the task for
  // most of an interval: a waiting task is looked at about once per
  // interval however many instances run the job.
  ClaimTerms terms;
  terms.lease = claimLease;
  terms.spacing = std::chrono::seconds(4);
  // The run reads the scheduler's stop flag, set once the scheduler exists.
  auto stopping = std::make_shared<std::shared_ptr<const std::atomic<bool>>>();
  auto s = std::make_unique<Scheduler>([store, handlers, terms, stopping] {
    metrics::Timed timed(metrics::observeSchedulerRun);
    try {
      task(*store, handlers.get(), terms, stopping->get());
    } catch (const std::exception& e) {
      printLine(std::string("Task run ended: ") + e.what());
    }
  });
  *stopping = s->stoppingFlag();
  s->start();
  return s;
}

}  // namespace quillon
