// Idle threads wait each on a condition variable of its own, so a job wakes
// exactly the thread it is handed to, and the most recently idle one (warm
// stack, and the others may reach their idle end). A thread that ends its
// job looks at the queue before it parks.
#include "base/executor.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace quillon {
namespace {

thread_local Executor* currentExecutor = nullptr;

}  // namespace

struct Executor::Parked {
  std::condition_variable wake;
  std::function<void()> job;
};

Executor::Executor(size_t maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads ? maxThreads : 1), idle_(idle) {}

Executor::~Executor() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  for (Parked* p : parked_) p->wake.notify_one();
  exited_.wait(lock, [this] { return live_.load() == 0; });
}

Executor* Executor::current() { return currentExecutor; }

void Executor::post(std::function<void()> job) { handOver(job, true); }

bool Executor::tryRun(std::function<void()> job) { return handOver(job, false); }

bool Executor::handOver(std::function<void()>& job, bool queue) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!parked_.empty()) {
      Parked* p = parked_.back();
      parked_.pop_back();
      p->job = std::move(job);
      p->wake.notify_one();
      return true;
    }
    if (live_.load() >= max_) {
      if (!queue) return false;
      queue_.push_back(std::move(job));
      return true;
    }
    ++live_;
  }
  // Held apart from the thread's function, so a thread that cannot be
  // started leaves the job here.
  auto held = std::make_shared<std::function<void()>>(std::move(job));
  try {
    std::thread([this, held] { work(std::move(*held)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    printLine(std::string("thread not started: ") + e.what());
    std::lock_guard<std::mutex> lock(mu_);
    --live_;
    exited_.notify_all();
    if (!parked_.empty()) {  // one went idle meanwhile
      Parked* p = parked_.back();
      parked_.pop_back();
      p->job = std::move(*held);
      p->wake.notify_one();
      return true;
    }
    if (!queue) {
      job = std::move(*held);
      return false;
    }
    queue_.push_back(std::move(*held));
    return true;
  }
}

void Executor::work(std::function<void()> job) {
  currentExecutor = this;
  Parked me;
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  for (;;) {
    ++busy_;
    job();
    job = nullptr;
    --busy_;
    lock.lock();
    if (!queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      continue;
    }
    if (stop_) break;
    parked_.push_back(&me);
    me.wake.wait_for(lock, idle_, [&] { return bool(me.job) || stop_; });
    if (!me.job) {
      auto it = std::find(parked_.begin(), parked_.end(), &me);
      if (it != parked_.end()) parked_.erase(it);
      if (!queue_.empty()) {  // queued while it waited, as when a thread could not start
        job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        continue;
      }
      break;
    }
    job = std::move(me.job);
    me.job = nullptr;
    lock.unlock();
  }
  // Still under the lock: the destructor returns only after it is let go.
  --live_;
  exited_.notify_all();
}

}  // namespace quillon
