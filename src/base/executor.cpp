// Idle threads wait each on a condition variable of its own, so a job wakes
// exactly the thread it is handed to, and the most recently idle one (warm
// stack, and the others may reach their idle end). A thread that ends its
// job looks at the queues before it parks.
//
// The shards: a thread started for a job belongs to the shard of the thread
// that posted it, and parks there; a poster looks for an idle thread in its
// own shard first, then in the others. A job that finds the limit reached
// waits in the poster's shard, and a thread going idle takes it from any
// shard. Two counters tell, without a lock, whether any thread is idle and
// whether any job waits; each side writes its own before it reads the
// other's, so a job queued as the last thread parks is always seen by one
// of the two. Ending is the same: a thread gives its place back before it
// looks at the queues a last time, and a poster that queued looks for a
// free place after, so a job queued as the last thread ends is run by that
// thread or by one the poster starts.
#include "base/executor.h"

#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>

#include "base/heap.h"
#include "base/log.h"

namespace quillon {
namespace {

thread_local Executor* currentExecutor = nullptr;

// The shard a thread posts to: an executor's thread its own, any other
// thread one given out in turn the first time it posts.
std::atomic<size_t> nextHint{0};
thread_local size_t shardHint = nextHint.fetch_add(1, std::memory_order_relaxed);

size_t shardsFor(size_t maxThreads) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 1, std::min<size_t>(8, maxThreads));
}

}  // namespace

struct Executor::Parked {
  std::condition_variable wake;
  std::function<void()> job;
  bool look = false;  // woken without a job: one is queued somewhere
};

struct alignas(64) Executor::Shard {
  std::mutex mu;
  std::vector<Parked*> parked;  // idle threads, the latest last
  std::deque<std::function<void()>> queue;
};

Executor::Executor(size_t maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads ? maxThreads : 1), idle_(idle) {
  const size_t n = shardsFor(max_);
  for (size_t i = 0; i < n; ++i) shards_.push_back(std::make_unique<Shard>());
}

Executor::~Executor() {
  stop_ = true;
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> lock(s->mu);
    for (Parked* p : s->parked) p->wake.notify_one();
  }
  std::unique_lock<std::mutex> lock(exitMu_);
  exited_.wait(lock, [this] { return alive_.load() == 0; });
}

Executor* Executor::current() { return currentExecutor; }

void Executor::post(std::function<void()> job) { handOver(job, true); }

bool Executor::tryRun(std::function<void()> job) { return handOver(job, false); }

bool Executor::tryPost(std::function<void()>& job) {
  if (handOver(job, false)) return true;
  if (live_.load() == 0) return false;  // none could be started, none left to take it
  queue(callerShard(), std::move(job));
  return true;
}

size_t Executor::callerShard() const { return shardHint % shards_.size(); }

bool Executor::handOver(std::function<void()>& job, bool mayQueue) {
  const size_t home = callerShard();
  if (handToIdle(home, &job) || start(home, job)) return true;
  // At the limit: a thread may have gone idle since the first look.
  if (handToIdle(home, &job)) return true;
  if (!mayQueue) return false;
  queue(home, std::move(job));
  return true;
}

// Hands `job` to an idle thread, or with no job wakes one to look at the
// queues.
bool Executor::handToIdle(size_t from, std::function<void()>* job) {
  if (idleCount_.load() == 0) return false;
  const size_t n = shards_.size();
  for (size_t k = 0; k < n; ++k) {
    Shard& s = *shards_[(from + k) % n];
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.parked.empty()) continue;
    Parked* p = s.parked.back();
    s.parked.pop_back();
    --idleCount_;
    if (job)
      p->job = std::move(*job);
    else
      p->look = true;
    p->wake.notify_one();
    return true;
  }
  return false;
}

// A new thread for `job` below the limit; false (the job left with the
// caller) at the limit or when no thread could be started.
bool Executor::start(size_t home, std::function<void()>& job) {
  size_t live = live_.load();
  do {
    if (live >= max_) return false;
  } while (!live_.compare_exchange_weak(live, live + 1));
  ++alive_;
  // Held apart from the thread's function, so a thread that cannot be
  // started leaves the job here.
  auto held = std::make_shared<std::function<void()>>(std::move(job));
  try {
    std::thread([this, home, held] { work(home, std::move(*held)); }).detach();
    return true;
  } catch (const std::system_error& e) {
    printLine(std::string("thread not started: ") + e.what());
    --live_;
    ended();
    job = std::move(*held);
    return false;
  }
}

void Executor::queue(size_t home, std::function<void()> job) {
  {
    Shard& s = *shards_[home];
    std::lock_guard<std::mutex> lock(s.mu);
    s.queue.push_back(std::move(job));
    ++queued_;
  }
  // A thread that parked after the caller's last look has not seen it, nor
  // has one that gave its place back since: a thread started in that place
  // takes the job once its own (empty) one is done.
  if (idleCount_.load() > 0) handToIdle(home, nullptr);
  if (live_.load() < max_) {
    std::function<void()> look = [] {};
    start(home, look);
  }
}

bool Executor::takeQueued(size_t home, std::function<void()>& job) {
  if (queued_.load() == 0) return false;
  const size_t n = shards_.size();
  for (size_t k = 0; k < n; ++k) {
    Shard& s = *shards_[(home + k) % n];
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.queue.empty()) continue;
    job = std::move(s.queue.front());
    s.queue.pop_front();
    --queued_;
    return true;
  }
  return false;
}

void Executor::work(size_t home, std::function<void()> job) {
  currentExecutor = this;
  shardHint = home;
  Shard& mine = *shards_[home];
  Parked me;
  for (;;) {
    ++busy_;
    job();
    job = nullptr;
    --busy_;
    if (takeQueued(home, job)) continue;
    // Park until handed a job, told to look at the queues, stopped, or idle
    // for too long (and then take what was queued meanwhile, if anything).
    bool more = false;
    for (;;) {
      std::unique_lock<std::mutex> lock(mine.mu);
      if (stop_) break;
      mine.parked.push_back(&me);
      ++idleCount_;
      const bool woken = me.wake.wait_for(
          lock, idle_, [&] { return me.job || me.look || stop_.load() || queued_.load() > 0; });
      if (me.job) {
        job = std::move(me.job);
        me.job = nullptr;
        more = true;
        break;
      }
      if (me.look) {
        me.look = false;  // already taken off the list
      } else {
        mine.parked.erase(std::find(mine.parked.begin(), mine.parked.end(), &me));
        --idleCount_;
      }
      lock.unlock();
      if (takeQueued(home, job)) {
        more = true;
        break;
      }
      if (!woken || stop_) break;
    }
    if (!more && !rejoin(home, job)) break;
  }
  holdThreadHeapTop();
  ended();
}

// Gives the thread's place back, then looks at the queues once more: a job
// queued by a poster that found every place taken just before is taken up
// again here, in the place given back unless a new thread has it already
// (that thread then looks at the queues after its own job).
bool Executor::rejoin(size_t home, std::function<void()>& job) {
  for (;;) {
    --live_;
    if (queued_.load() == 0) return false;
    size_t live = live_.load();
    do {
      if (live >= max_) return false;
    } while (!live_.compare_exchange_weak(live, live + 1));
    if (takeQueued(home, job)) return true;
  }
}

// Under the lock: the destructor returns only after it is let go.
void Executor::ended() {
  std::lock_guard<std::mutex> lock(exitMu_);
  --alive_;
  exited_.notify_all();
}

}  // namespace quillon
