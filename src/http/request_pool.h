// The request threads: complete requests are run here, off the connection
// loops, so a handler that waits on a peer holds a thread and nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillon {

class RequestPool {
 public:
  // Threads are started as work finds every thread busy, up to
  // `maxThreads` in all; a thread without work for `idle` ends. Work is
  // posted to one of `shards` queues (each loop thread its own), so posting
  // and taking contend only within a shard; a thread whose shard is empty
  // takes work from the others before it sleeps.
  RequestPool(size_t maxThreads, size_t shards = 1,
              std::chrono::milliseconds idle = std::chrono::seconds(30));
  // Runs what was posted, then ends the threads.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void post(size_t shard, std::function<void()> job);
  void post(std::function<void()> job) { post(0, std::move(job)); }
  // Threads alive now, and how many of them run a job.
  size_t threads() const { return live_.load(std::memory_order_relaxed); }
  size_t busy() const { return busy_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    std::atomic<size_t> queued{0};  // jobs.size(), for looks without the lock
    size_t idle = 0;
  };
  bool startThread(size_t shard);
  void work(size_t home);
  bool takeFrom(Shard& s, std::function<void()>& job);
  bool steal(size_t home, std::function<void()>& job);

  const size_t max_;
  const std::chrono::milliseconds idle_;
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<size_t> live_{0};
  std::atomic<size_t> busy_{0};
  std::atomic<bool> stop_{false};
  std::mutex exitMu_;  // only for threads that end and the destructor
  std::condition_variable exited_;
};

}  // namespace quillon
