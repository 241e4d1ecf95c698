// The request threads: complete requests are run here, off the connection
// loop, so a handler that waits on a peer holds a thread and nothing else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon {

class RequestPool {
 public:
  // Threads are started as work finds them all busy, up to `maxThreads`.
  explicit RequestPool(size_t maxThreads);
  // Runs what was posted, then ends the threads.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void post(std::function<void()> job);
  size_t threads();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> pending_{0};  // jobs_.size(), for threads looking without the lock
  size_t idle_ = 0;
  int spinning_ = 0;
  bool stop_ = false;
};

}  // namespace quillon
