// Readiness once the server is told to stop: 503 at once, without asking
// the database (a binary of its own: the stop is for the whole process).
#include <gtest/gtest.h>

#include <atomic>

#include "routes/health.h"
#include "store/store.h"

namespace {

class CountingStore : public quillon::DatabaseState {
 public:
  quillon::Result<quillon::Unit> ping() override {
    ++pings;
    return quillon::Unit{};
  }
  std::string servingNode() override { return ""; }
  quillon::Result<std::vector<int>> appliedMigrations() override { return std::vector<int>{}; }
  std::atomic<int> pings{0};
};

TEST(Stopping, ReadinessTurns503AtOnceAndAsksNothing) {
  CountingStore store;
  quillon::Answer before = quillon::answerReadyz(store);
  EXPECT_NE(before.body["status"], "stopping")
      << before.body.dump();  // no syslog here: "not ready"
  EXPECT_EQ(store.pings, 1);

  quillon::setStopping();
  quillon::Answer after = quillon::answerReadyz(store);
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body["status"], "stopping");
  EXPECT_EQ(store.pings, 1) << "the database was asked after the stop";
}

}  // namespace
