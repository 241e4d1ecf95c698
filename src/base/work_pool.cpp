// One queue, one condition variable: a finished task wakes every waiter,
// which is cheap at the sizes of one request (tens of tasks). Starting and
// ending threads for every listing cost more than its own work (the kernel
// unmaps each ended thread's stack on every CPU), so the threads are kept
// by the process and lent to pools.
#include "base/work_pool.h"

#include <algorithm>
#include <chrono>

namespace quillon {
namespace {

constexpr auto kParkedLimit = std::chrono::seconds(30);

// Threads between pools: the most recently parked one takes the next job;
// one parked for kParkedLimit ends.
class Lenders {
 public:
  void run(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!parked_.empty()) {
      Parked* p = parked_.back();
      parked_.pop_back();
      p->job = std::move(job);
      p->wake.notify_one();
      return;
    }
    std::thread([this, job = std::move(job)]() mutable { loop(std::move(job)); }).detach();
  }

 private:
  struct Parked {
    std::condition_variable wake;
    std::function<void()> job;
  };

  void loop(std::function<void()> job) {
    Parked me;
    for (;;) {
      job();
      std::unique_lock<std::mutex> lock(mu_);
      parked_.push_back(&me);
      if (!me.wake.wait_for(lock, kParkedLimit, [&] { return bool(me.job); })) {
        parked_.erase(std::find(parked_.begin(), parked_.end(), &me));
        return;
      }
      job = std::move(me.job);
      me.job = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Parked*> parked_;
};

// Never destroyed: parked threads may outlive the static objects.
Lenders& lenders() {
  static Lenders* l = new Lenders;
  return *l;
}

}  // namespace

WorkPool::WorkPool(size_t width) : width_(width < 1 ? 1 : width) {}

WorkPool::~WorkPool() {
  std::unique_lock<std::mutex> lock(mu_);
  stop_ = true;
  cv_.notify_all();
  left_.wait(lock, [this] { return inside_ == 0; });
}

bool WorkPool::runOne(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  Item item = queue_.front();
  queue_.pop_front();
  lock.unlock();
  {
    DeadlineScope deadline(item.batch->deadline);
    (*item.batch->fn)(item.index);
  }
  lock.lock();
  if (--item.batch->left == 0) cv_.notify_all();
  return true;
}

void WorkPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  --idle_;  // counted as idle from its start, so forEach does not start too many
  for (;;) {
    if (runOne(lock)) continue;
    if (stop_) {
      if (--inside_ == 0) left_.notify_all();
      return;
    }
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
  }
}

void WorkPool::forEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Batch batch{&fn, n, currentDeadline()};
  std::unique_lock<std::mutex> lock(mu_);
  // A nested batch goes to the front: it finishes work already begun (a
  // VM's disks after its attachment list) before new work is started.
  for (size_t i = n; i-- > 0;) queue_.push_front({&batch, i});
  // Enough threads for the queue, beyond the ones already waiting for work.
  while (borrowed_ + 1 < width_ && idle_ < queue_.size()) {
    ++borrowed_;
    ++inside_;
    ++idle_;
    lenders().run([this] { workerLoop(); });
  }
  cv_.notify_all();
  while (batch.left > 0) {
    if (runOne(lock)) continue;
    cv_.wait(lock, [&] { return batch.left == 0 || !queue_.empty(); });
  }
}

}  // namespace quillon
