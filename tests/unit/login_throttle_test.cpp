// The failed-login counters over a steered clock: when attempts are
// refused, for how long, and what frees them.
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

using namespace quillon;

namespace {

struct Throttle {
  int64_t now = 1'000'000;
  LoginThrottle t;
  explicit Throttle(int limit, size_t entries = 1000)
      : t({limit, 300'000, entries}, [this] { return now; }) {}
  // One attempt that the identity server refuses; whether it went ahead.
  bool fail(const std::string& address, const std::string& user) {
    if (t.begin(address, user) != 0) return false;
    t.failed(address, user);
    return true;
  }
};

TEST(LoginThrottle, RefusesPastTheLimitUntilTheOldestFailureLeavesTheWindow) {
  Throttle th(3);
  EXPECT_TRUE(th.fail("10.0.0.1", "jdoe"));
  th.now += 100'000;
  EXPECT_TRUE(th.fail("10.0.0.1", "jdoe"));
  EXPECT_TRUE(th.fail("10.0.0.1", "JDOE"));  // letter case does not make a new name
  EXPECT_EQ(th.t.begin("10.0.0.1", "jdoe"), 200);
  // Pairs are counted apart.
  EXPECT_EQ(th.t.begin("10.0.0.2", "jdoe"), 0);
  EXPECT_EQ(th.t.begin("10.0.0.1", "other"), 0);
  // The first failure leaves the window: one more attempt may go.
  th.now += 200'000;
  EXPECT_TRUE(th.fail("10.0.0.1", "jdoe"));
  EXPECT_EQ(th.t.begin("10.0.0.1", "jdoe"), 100);  // the next two leave 100 s later
}

TEST(LoginThrottle, AttemptsUnderWayCountAndOnlyRefusalsAreFailures) {
  Throttle th(2);
  EXPECT_EQ(th.t.begin("a", "u"), 0);
  EXPECT_EQ(th.t.begin("a", "u"), 0);
  EXPECT_EQ(th.t.begin("a", "u"), 1);  // two under way, none finished
  th.t.undecided("a", "u");            // the identity server was not reached
  EXPECT_EQ(th.t.begin("a", "u"), 0);
  th.t.failed("a", "u");
  th.t.failed("a", "u");
  EXPECT_GT(th.t.begin("a", "u"), 1);

  // A right password forgets the failures before it.
  Throttle ok(2);
  EXPECT_TRUE(ok.fail("a", "u"));
  ASSERT_EQ(ok.t.begin("a", "u"), 0);
  ok.t.succeeded("a", "u");
  EXPECT_TRUE(ok.fail("a", "u"));
  EXPECT_TRUE(ok.fail("a", "u"));
  EXPECT_NE(ok.t.begin("a", "u"), 0);
  EXPECT_EQ(ok.t.entries(), 1u);
}

TEST(LoginThrottle, ZeroTurnsItOffAndTheTableStaysBounded) {
  Throttle off(0);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(off.fail("a", "u"));
  EXPECT_EQ(off.t.entries(), 0u);

  Throttle th(1, 8);
  for (int i = 0; i < 1000; ++i) th.fail("10.0.0.1", "user" + std::to_string(i));
  EXPECT_EQ(th.t.entries(), 8u);
  EXPECT_NE(th.t.begin("10.0.0.1", "user999"), 0);  // the latest are kept
  // Names of any length make keys of bounded size: these two share a prefix.
  const std::string longName(100000, 'x');
  EXPECT_TRUE(th.fail("10.0.0.1", longName + "a"));
  EXPECT_NE(th.t.begin("10.0.0.1", longName + "b"), 0);
}

}  // namespace
