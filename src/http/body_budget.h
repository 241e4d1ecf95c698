// One memory budget for every request body the server holds, received or
// being served: a body that would take it past its limit is refused (503)
// instead of costing memory the process may not have.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace quillon {

class BodyBudget {
 public:
  explicit BodyBudget(size_t limitBytes) : limit_(limitBytes) {}

  // Takes `bytes` from the budget; false (and nothing taken) when they do
  // not fit.
  bool take(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Bytes taken from a budget, given back when the charge ends; moves with
// the body it pays for.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }

  // Raises the charge to `bytes`; false when the budget has no room.
  bool growTo(size_t bytes) {
    if (!budget_ || bytes <= bytes_) return true;
    if (!budget_->take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }
  size_t bytes() const { return bytes_; }
  void release() {
    if (budget_ && bytes_) budget_->give(bytes_);
    bytes_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace quillon
