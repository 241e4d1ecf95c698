// One queue, one condition variable: a finished task wakes every waiter,
// which is cheap at the sizes of one request (tens of tasks).
#include "base/work_pool.h"

namespace quillon {

WorkPool::WorkPool(size_t width) : width_(width < 1 ? 1 : width) {}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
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
    if (stop_) return;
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
  while (threads_.size() + 1 < width_ && idle_ < queue_.size()) {
    threads_.emplace_back([this] { workerLoop(); });
    ++idle_;
  }
  cv_.notify_all();
  while (batch.left > 0) {
    if (runOne(lock)) continue;
    cv_.wait(lock, [&] { return batch.left == 0 || !queue_.empty(); });
  }
}

}  // namespace quillon
