// A bounded set of threads: the request threads, and the threads a fan-out
// (base/work_pool.h) borrows while one of them serves a request, so that
// the two together stay within one limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon {

class Executor {
 public:
  // Threads are started as work finds every thread busy, up to
  // `maxThreads` in all; an idle thread takes the next job (the one that
  // went idle last among those near the caller), and a thread without work
  // for `idle` ends.
  explicit Executor(size_t maxThreads, std::chrono::milliseconds idle = std::chrono::seconds(30));
  // Runs what was posted, then waits for the threads to end. Must not be
  // called from one of them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `job` on an idle thread or a new one; at the limit it waits in
  // a queue for the next thread that is free.
  void post(std::function<void()> job);
  // Runs `job` now on an idle thread or a new one, or returns false (and
  // does not keep it) when every thread is busy and the limit is reached.
  bool tryRun(std::function<void()> job);
  // As post(), but when no thread is alive and none could be started it
  // returns false and leaves `job` with the caller, instead of queueing it
  // where no thread would take it.
  bool tryPost(std::function<void()>& job);

  // Threads alive now, and how many of them run a job.
  size_t threads() const { return live_.load(std::memory_order_relaxed); }
  size_t busy() const { return busy_.load(std::memory_order_relaxed); }

  // The executor whose thread is calling; nullptr on any other thread.
  static Executor* current();

 private:
  struct Parked;
  struct Shard;
  size_t callerShard() const;
  bool handToIdle(size_t from, std::function<void()>* job);
  bool start(size_t home, std::function<void()>& job);
  void queue(size_t home, std::function<void()> job);
  bool takeQueued(size_t home, std::function<void()>& job);
  bool handOver(std::function<void()>& job, bool queue);
  void work(size_t home, std::function<void()> job);
  bool rejoin(size_t home, std::function<void()>& job);
  void ended();

  const size_t max_;
  const std::chrono::milliseconds idle_;
  // Idle threads and waiting jobs are kept in shards, each under a lock of
  // its own, so the threads posting (the connection loops) and the threads
  // going idle do not all meet on one lock.
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> live_{0};   // threads counted against the limit
  std::atomic<size_t> alive_{0};  // threads not yet ended, which the destructor waits for
  std::atomic<size_t> busy_{0};
  std::atomic<size_t> idleCount_{0};  // parked in all shards
  std::atomic<size_t> queued_{0};     // waiting in all shards
  std::atomic<bool> stop_{false};
  std::mutex exitMu_;
  std::condition_variable exited_;
};

}  // namespace quillon
