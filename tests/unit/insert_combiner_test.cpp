// Inserts that share statements: who is combined with whom, and what each
// caller is told when a combined statement fails.
#include "store/insert_combiner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillon;

namespace {

// A statement runner that records every statement, refuses any statement
// holding a row in `refused`, and holds the first statement until released.
struct FakeTable {
  std::mutex mu;
  std::condition_variable cv;
  bool holdFirst = true;
  bool released = false;
  bool firstStarted = false;
  bool lostConnection = false;  // failures leave the outcome unknown
  std::set<std::string> refused;
  std::vector<std::vector<std::string>> statements;  // the first value of each row
  std::set<std::string> stored;

  Result<Unit> run(const std::vector<const InsertCombiner::Row*>& rows, bool* unknown) {
    std::unique_lock<std::mutex> lock(mu);
    if (!firstStarted) {
      firstStarted = true;
      cv.notify_all();
      if (holdFirst) cv.wait(lock, [&] { return released; });
    }
    std::vector<std::string> keys;
    for (const auto* r : rows) keys.push_back((*r)[0]);
    statements.push_back(keys);
    for (const std::string& k : keys)
      if (refused.count(k)) {
        *unknown = lostConnection;
        return makeError(ErrorKind::kDatabase, "refused " + k);
      }
    stored.insert(keys.begin(), keys.end());
    return Unit{};
  }
};

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One caller holds the only place; `late` callers queue behind it and are
// then let through. Returns each caller's outcome, the held one first.
std::vector<Result<Unit>> runHeld(FakeTable& table, InsertCombiner& combiner, size_t late) {
  std::vector<Result<Unit>> outcomes(late + 1, Result<Unit>(Unit{}));
  std::vector<std::thread> callers;
  callers.emplace_back([&] { outcomes[0] = combiner.insert({"held", "res"}); });
  {
    std::unique_lock<std::mutex> lock(table.mu);
    EXPECT_TRUE(
        table.cv.wait_for(lock, std::chrono::seconds(20), [&] { return table.firstStarted; }));
  }
  for (size_t i = 1; i <= late; ++i)
    callers.emplace_back([&, i] {
      outcomes[i] = combiner.insert({"late-" + std::to_string(i), "res"});
    });
  EXPECT_TRUE(waitFor([&] { return combiner.waiting() == late; }));
  {
    std::lock_guard<std::mutex> lock(table.mu);
    table.released = true;
  }
  table.cv.notify_all();
  for (auto& t : callers) t.join();
  return outcomes;
}

TEST(InsertCombiner, CallersThatWaitShareStatementsOfPowersOfTwoRows) {
  FakeTable table;
  InsertCombiner combiner(
      1, [&](const auto& rows, bool* unknown) { return table.run(rows, unknown); });
  std::vector<Result<Unit>> outcomes = runHeld(table, combiner, 7);
  for (const auto& r : outcomes) EXPECT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(table.stored.size(), 8u);
  ASSERT_EQ(table.statements.size(), 4u);  // the held row, then 4 + 2 + 1
  EXPECT_EQ(table.statements[0], std::vector<std::string>{"held"});
  EXPECT_EQ(table.statements[1].size(), 4u);
  EXPECT_EQ(table.statements[2].size(), 2u);
  EXPECT_EQ(table.statements[3].size(), 1u);
  EXPECT_EQ(combiner.waiting(), 0u);

  // With a free place, a caller runs its row at once, alone.
  table.statements.clear();
  ASSERT_TRUE(combiner.insert({"alone", "res"}).ok());
  EXPECT_EQ(table.statements, std::vector<std::vector<std::string>>{{"alone"}});
}

TEST(InsertCombiner, ARefusedCombinedStatementGivesEveryCallerItsOwnOutcome) {
  struct Case {
    const char* name;
    bool lostConnection;
  } cases[] = {{"refused: each row alone", false}, {"outcome unknown: not run again", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTable table;
    table.lostConnection = c.lostConnection;
    table.refused = {"late-2"};
    InsertCombiner combiner(
        1, [&](const auto& rows, bool* unknown) { return table.run(rows, unknown); });
    std::vector<Result<Unit>> outcomes = runHeld(table, combiner, 4);
    ASSERT_EQ(table.statements.size(), c.lostConnection ? 2u : 6u);
    EXPECT_EQ(table.statements[1].size(), 4u);
    EXPECT_TRUE(outcomes[0].ok());
    for (size_t i = 1; i <= 4; ++i) {
      SCOPED_TRACE(i);
      const bool fails = c.lostConnection || i == 2;
      EXPECT_EQ(outcomes[i].ok(), !fails);
      if (fails) {
        EXPECT_EQ(outcomes[i].error().text, "refused late-2");
      }
      EXPECT_EQ(table.stored.count("late-" + std::to_string(i)), fails ? 0u : 1u);
    }
  }
}

}  // namespace
