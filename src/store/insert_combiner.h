// Concurrent inserts of one kind share statements: while a few of them are
// running, callers that arrive wait, and the next statement to start holds
// all their rows (many rows to one round trip and one commit).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon {

class InsertCombiner {
 public:
  // One row: its values in column order.
  using Row = std::vector<std::string>;
  // Runs one statement holding `rows` (in autocommit, so its rows are
  // stored or none is). On failure, sets `*unknown` when the statement may
  // have been applied (its connection was lost after it was sent).
  using Insert = std::function<Result<Unit>(const std::vector<const Row*>& rows, bool* unknown)>;

  // Rows per statement: a power of two up to this, so that a connection
  // prepares only a few statement shapes.
  static constexpr size_t kMaxRows = 64;

  // `inFlight`: statements that may run at once before callers start to
  // wait and combine (at least 1).
  InsertCombiner(size_t inFlight, Insert insert);
  InsertCombiner(const InsertCombiner&) = delete;
  InsertCombiner& operator=(const InsertCombiner&) = delete;

  // Stores `row` and returns once the statement holding it has committed,
  // with that statement's outcome. A combined statement that fails is not
  // the caller's answer: each of its rows is then inserted on its own, so
  // every caller gets the outcome of its own row. Only when the combined
  // statement may have been applied does each caller get its error (an
  // insert of its own could then store the row twice).
  Result<Unit> insert(const Row& row);

  // Callers waiting for a statement to start (for tests).
  size_t waiting() const;

 private:
  struct Waiter;
  void run(std::vector<Waiter*> batch, Waiter* self);
  std::vector<Waiter*> nextBatch();

  const size_t inFlight_;
  const Insert insert_;
  mutable std::mutex mu_;
  std::vector<Waiter*> queue_;  // in arrival order
  size_t head_ = 0;             // first waiter of queue_ not yet taken
  size_t running_ = 0;          // statements started and not finished
};

}  // namespace quillon
