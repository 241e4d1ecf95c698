// A small per-request pool that runs engine lookups side by side, a bounded
// number at a time, on threads it borrows from the executor the caller runs
// on (base/executor.h: the request threads), or from one of its own for a
// caller on any other thread. An executor at its limit lends nothing, and
// the caller then runs the tasks itself, one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/deadline.h"

namespace quillon {

class WorkPool {
 public:
  // At most `width` tasks run at once: the calling thread plus up to
  // width - 1 borrowed threads, taken only when there is work for them and
  // a thread to spare, and given back as soon as nothing is queued.
  explicit WorkPool(size_t width);
  ~WorkPool();  // gives its threads back once each has left the pool
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs fn(0) ... fn(n - 1) and returns when every one of them has ended.
  // May be called from inside a task: a waiting thread runs queued tasks
  // meanwhile, so nested calls cannot starve each other. `fn` must not throw.
  // Each task runs under the caller's deadline (base/deadline.h).
  void forEach(size_t n, const std::function<void(size_t)>& fn);

 private:
  struct Batch {
    const std::function<void(size_t)>* fn;
    size_t left;
    SteadyTime deadline;           // the caller's, which its tasks keep
    std::condition_variable done;  // its caller waits here: the batch ended or work came
  };
  struct Item {
    Batch* batch;
    size_t index;
  };

  bool runOne(std::unique_lock<std::mutex>& lock);  // false when the queue is empty
  void workerLoop();

  size_t width_;
  std::mutex mu_;
  std::vector<Batch*> waiting_;   // callers waiting on their batch, the latest last
  std::condition_variable left_;  // a borrowed thread has left the pool
  std::deque<Item> queue_;
  size_t inside_ = 0;  // borrowed threads not given back yet
  size_t idle_ = 0;    // of them, those not started yet
};

}  // namespace quillon
