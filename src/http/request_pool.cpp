// Threads are started on demand rather than up front: a pool sized for a
// thousand slow peer calls would otherwise hold a thousand stacks while it
// serves quick requests on a handful.
#include "http/request_pool.h"

namespace quillon {

RequestPool::RequestPool(size_t maxThreads) : max_(maxThreads ? maxThreads : 1) {}

RequestPool::~RequestPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void RequestPool::post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_.size() >= max_) {
    lock.unlock();
    ready_.notify_one();
    return;
  }
  threads_.emplace_back([this] { work(); });
}

size_t RequestPool::threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void RequestPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (jobs_.empty() && !stop_) {
      ++idle_;
      ready_.wait(lock);
      --idle_;
    }
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quillon
