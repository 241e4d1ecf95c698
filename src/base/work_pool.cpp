// One queue; each caller waits on its own batch, so a finished batch wakes
// its caller alone and queued work wakes only as many waiting callers as
// it has tasks (under load every needless wake-up is a context switch and
// a run-queue lock on another CPU). Starting and
// ending threads for every listing cost more than its own work (the kernel
// unmaps each ended thread's stack on every CPU), so the threads are an
// executor's, lent to pools: the request's own executor, so that requests
// and their lookups stay within one limit of threads.
#include "base/work_pool.h"

#include <algorithm>

#include "base/executor.h"

namespace quillon {
namespace {

// Lookups started outside any executor (the five-second job, tests) borrow
// from this one.
constexpr size_t kOwnThreads = 256;

// Never destroyed: parked threads may outlive the static objects.
Executor& ownExecutor() {
  static Executor* e = new Executor(kOwnThreads);
  return *e;
}

Executor& lender() {
  Executor* e = Executor::current();
  return e ? *e : ownExecutor();
}

}  // namespace

WorkPool::WorkPool(size_t width) : width_(width < 1 ? 1 : width) {}

WorkPool::~WorkPool() {
  std::unique_lock<std::mutex> lock(mu_);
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
  if (--item.batch->left == 0) item.batch->done.notify_one();
  return true;
}

// A borrowed thread runs what is queued, then goes back to its executor at
// once: held until the request ends, it would keep a thread from the next
// request while it waits for nothing. A later batch borrows again.
void WorkPool::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  --idle_;  // counted as idle from its start, so forEach does not start too many
  while (runOne(lock)) {
  }
  if (--inside_ == 0) left_.notify_all();
}

void WorkPool::forEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Batch batch{&fn, n, currentDeadline(), {}};
  std::unique_lock<std::mutex> lock(mu_);
  // A nested batch goes to the front: it finishes work already begun (a
  // VM's disks after its attachment list) before new work is started.
  for (size_t i = n; i-- > 0;) queue_.push_front({&batch, i});
  // Enough threads for the queue, beyond the ones already waiting for work
  // and the caller, which takes a task itself (a batch of one borrows
  // nothing: the thread lent for it would wake up for no gain).
  // A busy executor at its limit lends none: the caller runs the tasks.
  Executor& from = lender();
  while (inside_ + 1 < width_ && idle_ + 1 < queue_.size()) {
    ++inside_;
    ++idle_;
    if (!from.tryRun([this] { workerLoop(); })) {
      --inside_;
      --idle_;
      break;
    }
  }
  // Callers waiting on batches of their own help with the tasks that no
  // thread is on its way to (none when threads could be borrowed for all).
  const size_t unserved = queue_.size() > idle_ + 1 ? queue_.size() - idle_ - 1 : 0;
  for (size_t i = waiting_.size(), woken = 0; i-- > 0 && woken < unserved; ++woken)
    waiting_[i]->done.notify_one();
  while (batch.left > 0) {
    if (runOne(lock)) continue;
    waiting_.push_back(&batch);
    batch.done.wait(lock, [&] { return batch.left == 0 || !queue_.empty(); });
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &batch));
  }
}

}  // namespace quillon
