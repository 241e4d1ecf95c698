// Threads are started on demand rather than up front: a pool sized for a
// thousand slow peer calls would otherwise hold a thousand stacks while it
// serves quick requests on a handful; and they end after a while without
// work, so a burst of slow requests leaves no stacks behind. Each loop posts
// to its own shard, so the loops and the threads do not all meet at one
// lock; an idle thread of another shard is woken to take work when the
// shard itself has none idle.
#include "http/request_pool.h"

#include <system_error>
#include <thread>

#include "base/log.h"

namespace quillon {

RequestPool::RequestPool(size_t maxThreads, size_t shards, std::chrono::milliseconds idle)
    : max_(maxThreads ? maxThreads : 1), idle_(idle) {
  for (size_t i = 0; i < (shards ? shards : 1); ++i) shards_.push_back(std::make_unique<Shard>());
}

RequestPool::~RequestPool() {
  stop_ = true;
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->ready.notify_all();
  }
  std::unique_lock<std::mutex> lock(exitMu_);
  exited_.wait(lock, [this] { return live_.load() == 0; });
}

bool RequestPool::startThread(size_t shard) {
  size_t live = live_.load();
  do {
    if (live >= max_) return false;
  } while (!live_.compare_exchange_weak(live, live + 1));
  try {
    std::thread([this, shard] { work(shard); }).detach();
    return true;
  } catch (const std::system_error& e) {
    --live_;
    printLine(std::string("request thread not started: ") + e.what());
    return false;
  }
}

void RequestPool::post(size_t shard, std::function<void()> job) {
  const size_t home = shard % shards_.size();
  Shard& s = *shards_[home];
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.jobs.push_back(std::move(job));
    s.queued.store(s.jobs.size());
    if (s.idle >= s.jobs.size()) {
      s.ready.notify_one();
      return;
    }
  }
  // No thread of this shard is free: one sleeping in another takes it, or
  // a new one is started; past the limit it waits for the next free thread.
  for (size_t k = 1; k < shards_.size(); ++k) {
    Shard& o = *shards_[(home + k) % shards_.size()];
    std::lock_guard<std::mutex> lock(o.mu);
    if (o.idle > o.jobs.size()) {
      o.ready.notify_one();
      return;
    }
  }
  startThread(home);
}

bool RequestPool::takeFrom(Shard& s, std::function<void()>& job) {
  if (s.queued.load() == 0) return false;
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.jobs.empty()) return false;
  job = std::move(s.jobs.front());
  s.jobs.pop_front();
  s.queued.store(s.jobs.size());
  return true;
}

bool RequestPool::steal(size_t home, std::function<void()>& job) {
  for (size_t k = 1; k < shards_.size(); ++k)
    if (takeFrom(*shards_[(home + k) % shards_.size()], job)) return true;
  return false;
}

void RequestPool::work(size_t home) {
  Shard& mine = *shards_[home];
  std::function<void()> job;
  for (;;) {
    if (takeFrom(mine, job) || steal(home, job)) {
      ++busy_;
      job();
      job = nullptr;
      --busy_;
      continue;
    }
    std::unique_lock<std::mutex> lock(mine.mu);
    if (!mine.jobs.empty()) continue;
    // Another shard's work posted after the look above wakes this thread
    // under this lock, so it is either seen here or its wake-up is not lost.
    auto elsewhere = [&] {
      for (size_t k = 1; k < shards_.size(); ++k)
        if (shards_[(home + k) % shards_.size()]->queued.load() > 0) return true;
      return false;
    };
    if (elsewhere()) continue;
    if (stop_) break;
    ++mine.idle;
    const bool timedOut = mine.ready.wait_for(lock, idle_) == std::cv_status::timeout;
    --mine.idle;
    if (timedOut && mine.jobs.empty() && !elsewhere()) break;
  }
  std::lock_guard<std::mutex> lock(exitMu_);
  --live_;
  exited_.notify_all();
}

}  // namespace quillon
