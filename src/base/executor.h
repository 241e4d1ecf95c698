// A bounded set of threads with one queue: the request threads, and the
// threads a fan-out (base/work_pool.h) borrows while one of them serves a
// request, so that the two together stay within one limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace quillon {

class Executor {
 public:
  // Threads are started as work finds every thread busy, up to
  // `maxThreads` in all; the one that went idle last takes the next job,
  // and a thread without work for `idle` ends.
  explicit Executor(size_t maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(30));
  // Runs what was posted, then waits for the threads to end. Must not be
  // called from one of them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `job` on an idle thread or a new one; at the limit it waits in
  // the queue for the next thread that is free.
  void post(std::function<void()> job);
  // Runs `job` now on an idle thread or a new one, or returns false (and
  // does not keep it) when every thread is busy and the limit is reached.
  bool tryRun(std::function<void()> job);

  // Threads alive now, and how many of them run a job.
  size_t threads() const { return live_.load(std::memory_order_relaxed); }
  size_t busy() const { return busy_.load(std::memory_order_relaxed); }

  // The executor whose thread is calling; nullptr on any other thread.
  static Executor* current();

 private:
  struct Parked;
  bool handOver(std::function<void()>& job, bool queue);
  void work(std::function<void()> job);

  const size_t max_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<Parked*> parked_;  // idle threads, the latest last
  std::atomic<size_t> live_{0};
  std::atomic<size_t> busy_{0};
  bool stop_ = false;
  std::condition_variable exited_;
};

}  // namespace quillon
