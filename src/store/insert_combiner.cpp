// A caller that finds a free place runs its own row at once, so an idle
// server adds no wait. Once the places are taken, callers queue; whoever
// finishes a statement hands its place to the first caller queued, which
// writes the queue's head in one statement. The callers of a statement are
// answered only after it returned, so a row reported stored is committed.
#include "store/insert_combiner.h"

#include <utility>

namespace quillon {

struct InsertCombiner::Waiter {
  explicit Waiter(const Row* r) : row(r) {}
  const Row* row;
  enum class State { kQueued, kLead, kDone, kAlone } state = State::kQueued;
  std::vector<Waiter*> batch;  // with kLead: the rows to write, this one first
  Result<Unit> result = Unit{};
  std::mutex mu;
  std::condition_variable cv;

  void set(State s, std::vector<Waiter*> b = {}, Result<Unit> r = Unit{}) {
    std::lock_guard<std::mutex> lock(mu);
    state = s;
    batch = std::move(b);
    result = std::move(r);
    cv.notify_one();
  }
};

InsertCombiner::InsertCombiner(size_t inFlight, Insert insert)
    : inFlight_(inFlight == 0 ? 1 : inFlight), insert_(std::move(insert)) {}

size_t InsertCombiner::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() - head_;
}

// The longest power-of-two run from the head of the queue (called under mu_).
std::vector<InsertCombiner::Waiter*> InsertCombiner::nextBatch() {
  const size_t queued = queue_.size() - head_;
  if (queued == 0) return {};
  size_t take = 1;
  while (take * 2 <= queued && take * 2 <= kMaxRows) take *= 2;
  std::vector<Waiter*> batch(queue_.begin() + static_cast<std::ptrdiff_t>(head_),
                             queue_.begin() + static_cast<std::ptrdiff_t>(head_ + take));
  head_ += take;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= 1024) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return batch;
}

Result<Unit> InsertCombiner::insert(const Row& row) {
  Waiter me(&row);
  std::vector<Waiter*> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ < inFlight_ && queue_.size() == head_) {
      ++running_;
      batch.push_back(&me);
    } else {
      queue_.push_back(&me);
    }
  }
  if (batch.empty()) {
    std::unique_lock<std::mutex> own(me.mu);
    me.cv.wait(own, [&] { return me.state != Waiter::State::kQueued; });
    if (me.state == Waiter::State::kDone) return std::move(me.result);
    if (me.state == Waiter::State::kAlone) {
      own.unlock();
      bool unknown = false;
      return insert_({me.row}, &unknown);
    }
    batch = std::move(me.batch);
  }
  run(std::move(batch), &me);
  return std::move(me.result);
}

void InsertCombiner::run(std::vector<Waiter*> batch, Waiter* self) {
  std::vector<const Row*> rows;
  rows.reserve(batch.size());
  for (Waiter* w : batch) rows.push_back(w->row);
  bool unknown = false;
  Result<Unit> r = insert_(rows, &unknown);

  // The place goes on before anyone is answered, so the next statement is
  // on its way while these callers wake.
  Waiter* lead = nullptr;
  std::vector<Waiter*> next;
  {
    std::lock_guard<std::mutex> lock(mu_);
    next = nextBatch();
    if (next.empty())
      --running_;
    else
      lead = next.front();
  }
  if (lead) lead->set(Waiter::State::kLead, std::move(next));

  if (r.ok() || batch.size() == 1 || unknown) {
    for (Waiter* w : batch)
      if (w != self) w->set(Waiter::State::kDone, {}, r);
    self->result = std::move(r);
    return;
  }
  // The statement was refused as a whole and stored nothing: every row on
  // its own, so that one bad row fails only its own caller.
  for (Waiter* w : batch)
    if (w != self) w->set(Waiter::State::kAlone);
  bool alone = false;
  self->result = insert_({self->row}, &alone);
}

}  // namespace quillon
