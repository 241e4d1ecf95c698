// The end-to-end deadline of the work a thread is doing for one request:
// every outside call the request makes, on its own thread or on a pool's,
// stops waiting at it.
#pragma once

#include <chrono>

namespace quillon {

using SteadyTime = std::chrono::steady_clock::time_point;

// The deadline of this thread's current work; SteadyTime::max() when none
// is set (start-up, the scheduler, the mail workers).
SteadyTime currentDeadline();

// Sets this thread's deadline for the scope's lifetime and puts the one
// before it back at the end. A deadline later than the current one does
// not extend it.
class DeadlineScope {
 public:
  explicit DeadlineScope(SteadyTime deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  SteadyTime saved_;
};

}  // namespace quillon
