// Threads are started on demand rather than up front: a pool sized for a
// thousand slow peer calls would otherwise hold a thousand stacks while it
// serves quick requests on a handful. A thread that runs out of work looks
// for more for a few tens of microseconds before it sleeps (at most two
// threads at a time do): under load the next request comes sooner than
// that, and waking a sleeping thread for every request cost more than the
// quick requests themselves.
#include "http/request_pool.h"

#include <chrono>

namespace quillon {
namespace {

constexpr int kMaxSpinning = 2;
constexpr auto kSpin = std::chrono::microseconds(50);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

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
  pending_.store(jobs_.size(), std::memory_order_release);
  // Looking threads take what they can; for the rest a sleeping thread is
  // woken, or one more started.
  const size_t queued = jobs_.size();
  const size_t looking = static_cast<size_t>(spinning_);
  if (looking >= queued) return;
  if (idle_ + looking >= queued || threads_.size() >= max_) {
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
    if (jobs_.empty() && !stop_ && spinning_ < kMaxSpinning) {
      ++spinning_;
      lock.unlock();
      auto end = std::chrono::steady_clock::now() + kSpin;
      while (pending_.load(std::memory_order_acquire) == 0 &&
             std::chrono::steady_clock::now() < end)
        relax();
      lock.lock();
      --spinning_;
    }
    while (jobs_.empty() && !stop_) {
      ++idle_;
      ready_.wait(lock);
      --idle_;
    }
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    pending_.store(jobs_.size(), std::memory_order_release);
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace quillon
