// When the scheduler starts runs: on a steered clock for the rule, on the
// real clock for the thread that applies it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tasks/scheduler.h"

namespace {

using quillon::Scheduler;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Tests the start rule by setting a clock variable and calling tick() by hand, and the scheduler's
// thread by calling start() on the real clock. A Scheduler takes the job, the interval, a clock
// and, optionally, a function that receives the job in place of running it; tests that only count
// starts pass one. The others leave it out, so that their jobs really run alongside the test.
TEST(SchedulerTiming, RunsFiveSecondsAfterRegistrationThenFiveAfterEachRun) {
  TimePoint t0{};
  TimePoint now = t0;
  int runs = 0;
  Scheduler s([] {}, 5s, [&] { return now; }, [&](Scheduler::Job) { ++runs; });

  // Each pause counts from the actual last start, not from a fixed grid: the run at 10300 moves
  // the next one to 15300, so 15000 starts nothing. After the stall at 100000 the next is due at
  // 105000.
  struct Step {
    std::chrono::milliseconds at;
    bool runs;
  } steps[] = {
      {0ms, false},
      {1000ms, false},
      {4999ms, false},
      {5000ms, true},
      {6000ms, false},
      {9999ms, false},
      {10300ms, true},
      {15000ms, false},
      {15300ms, true},
      {16000ms, false},
      {100000ms, true},  // after a long stall: one run, not a
                         // burst of catch-up runs
      {100100ms, false},
      {104999ms, false},
      {105000ms, true},
  };
  int want = 0;
  for (const Step& step : steps) {
    now = t0 + step.at;
    EXPECT_EQ(s.tick(), step.runs) << step.at.count() << " ms";
    want += step.runs ? 1 : 0;
    // Checked after every step, so the answer of tick() and the actual start can't drift apart.
    EXPECT_EQ(runs, want);
  }
}

TEST(SchedulerTiming, ARunThatIsStillWorkingDoesNotHoldBackTheNext) {
  TimePoint now{};
  std::atomic<int> active{0}, most{0}, finished{0};
  std::atomic<bool> release{false};
  // The job blocks until released, yet tick() has to return; otherwise the second tick below would
  // never be reached.
  Scheduler s(
      [&] {
        int a = ++active;
        // Keeps the highest number of jobs at work at once; a failed exchange reloads `m`, so a
        // higher value from another job isn't overwritten.
        for (int m = most; a > m && !most.compare_exchange_weak(m, a);) {
        }
        while (!release) std::this_thread::sleep_for(1ms);
        --active;
        ++finished;
      },
      5s, [&] { return now; });
  now += 5s;
  ASSERT_TRUE(s.tick());
  now += 5s;
  ASSERT_TRUE(s.tick());
  for (int i = 0; i < 2000 && active < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(most, 2);
  release = true;
  // Both jobs use this test's local variables, so they are given time to finish before it ends.
  for (int i = 0; i < 2000 && finished < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 2);
}

TEST(SchedulerTiming, OnTheRealClockTheFirstRunComesFiveToSixSecondsAfterStart) {
  std::mutex mu;
  std::vector<TimePoint> starts;
  // Taken before the scheduler exists, so the measured wait can't come out shorter than the real
  // one.
  TimePoint created = std::chrono::steady_clock::now();
  Scheduler s([] {}, 5s, std::chrono::steady_clock::now,
              [&](Scheduler::Job) {
                std::lock_guard<std::mutex> lock(mu);
                starts.push_back(std::chrono::steady_clock::now());
              });
  s.start();
  // Up to 13 seconds, a little more than the two longest waits allowed below, 2 × 6.2.
  for (int i = 0; i < 1300; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (starts.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(starts.size(), 2u);
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  double first = seconds(starts[0] - created);
  double gap = seconds(starts[1] - starts[0]);
  EXPECT_GE(first, 5.0);
  EXPECT_LT(first, 6.2);
  EXPECT_GE(gap, 5.0);
  EXPECT_LT(gap, 6.2);
}

// A stop starts no more runs and waits for those under way, but not past
// its deadline; the runs see the flag that tells them to claim nothing more.
TEST(SchedulerTiming, StopWaitsForRunsUnderWayUntilItsDeadline) {
  struct Case {
    std::chrono::milliseconds runFor, grace;
    bool ended;
  };
  // The first run ends well within its grace; the second needs 3 s but gets 200 ms, so stop has to
  // give up on it.
  for (const Case& c : {Case{300ms, 5000ms, true}, Case{3000ms, 200ms, false}}) {
    // Shared and captured by value, as is the case itself: a run that outlasts stop may still use
    // them when this pass of the loop is over.
    auto sawStop = std::make_shared<std::atomic<bool>>(false);
    // The job is built before the scheduler that owns the flag, so it gets an empty holder, filled
    // below before the first tick.
    auto flag = std::make_shared<std::shared_ptr<const std::atomic<bool>>>();
    auto now = std::chrono::steady_clock::now();
    Scheduler s(
        [c, sawStop, flag] {
          auto end = std::chrono::steady_clock::now() + c.runFor;
          while (std::chrono::steady_clock::now() < end) {
            if ((*flag)->load()) *sawStop = true;
            std::this_thread::sleep_for(10ms);
          }
        },
        5s, [&] { return now; });
    *flag = s.stoppingFlag();
    now += 5s;
    ASSERT_TRUE(s.tick());
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(s.stop(asked + c.grace), c.ended) << c.runFor.count();
    auto took = std::chrono::steady_clock::now() - asked;
    if (c.ended) {
      // The run began slightly before the clock was read, hence the 50 ms of leeway.
      EXPECT_GE(took, c.runFor - 50ms);
      EXPECT_TRUE(sawStop->load());
    } else {
      EXPECT_GE(took, c.grace);
      EXPECT_LT(took, c.grace + 1s);
    }
  }
}

}  // namespace
