// Outside programs started through the process launcher, for real: the
// arguments arrive exactly as given, the exit status comes back, and a
// program that outlives its limit is ended with everything in its group.
#include "process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/harness.h"

using namespace quillon;
using namespace std::chrono;

namespace {

// Starts real shell scripts through the launcher and judges them by their exit status and by the
// files they leave beside themselves. Each test has its own temporary directory, as every script
// gets the same file name. The stream is a temporary, closed at the end of its statement: the
// kernel refuses to execute a file that is still open for writing.
std::string script(const std::string& dir, const std::string& body) {
  std::string path = dir + "/run.sh";
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0700);
  return path;
}

// True when the process has no /proc entry or is a zombie, which has ended but was not yet
// collected by its parent.
bool gone(int pid) {
  std::string stat = qtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may contain some itself, so the last one counts. In
  // "123 (sleep) Z 1" it is at 10, and the state letter two further, at 12.
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
}

}  // namespace

TEST(Process, ArgumentsArriveAsTheyAreAndTheStatusComesBack) {
  std::string dir = qtest::tempDir("process");
  // A descriptor of this process without close-on-exec, as a server socket can be.
  int inherited = open(dir.c_str(), O_RDONLY);
  // Not one of the standard streams, which a program is meant to inherit.
  ASSERT_GE(inherited, 3);
  // The script writes each argument followed by a bar. It then exits with 4 if the descriptor
  // opened above exists in it too, and with 3 if not.
  std::string program =
      script(dir,
             "for a in \"$@\"; do printf '%s|' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
             "[ -e /proc/$$/fd/" +
                 std::to_string(inherited) + " ] && exit 4\nexit 3\n");
  // If a shell saw these, it would run commands, split words, expand the star or drop the empty
  // one.
  std::vector<std::string> args{"5901",
                                "$(touch " + dir + "/pwned)",
                                "`touch " + dir + "/p2`",
                                "a; b",
                                "'\"\\",
                                "",
                                "*",
                                "--flag",
                                "two words",
                                "line\nbreak"};
  auto r = makeProcessLauncher()->run(program, args, seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r->timedOut);
  // Shows two things: the status comes back, and the descriptor was not passed on.
  EXPECT_EQ(r->status, 3);
  std::string expected;
  for (const auto& a : args) expected += a + "|";
  EXPECT_EQ(qtest::readFile(dir + "/args"), expected);
  struct stat st;
  EXPECT_NE(stat((dir + "/pwned").c_str(), &st), 0);
  EXPECT_NE(stat((dir + "/p2").c_str(), &st), 0);
  close(inherited);
}

TEST(Process, AProgramPastItsLimitIsEndedWithItsGroup) {
  // It ignores SIGTERM and leaves a child in its group: both must go.
  std::string dir = qtest::tempDir("process");
  // An ignored signal stays ignored in children, so the sleep survives SIGTERM as well. `wait`
  // keeps the script itself running past its limit.
  std::string program =
      script(dir, "trap '' TERM\nsleep 30 &\necho $! > \"$(dirname \"$0\")/child\"\nwait\n");
  auto start = steady_clock::now();
  auto r = makeProcessLauncher()->run(program, {}, milliseconds(300));
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(r->timedOut);
  // The shell's convention for death by a signal: 128 + 9 = 137.
  EXPECT_EQ(r->status, 128 + SIGKILL);
  EXPECT_GE(took, milliseconds(300));
  // Far below the child's 30 seconds, so run can't have waited for the sleep to end.
  EXPECT_LT(took, seconds(5));
  int child = std::stoi(qtest::readFile(dir + "/child"));
  // The child may disappear slightly after run returns, so it gets up to five seconds.
  auto end = steady_clock::now() + seconds(5);
  while (!gone(child) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(gone(child));
}

TEST(Process, AProgramThatCannotStartIsAnError) {
  std::string dir = qtest::tempDir("process");
  auto launcher = makeProcessLauncher();
  auto missing = launcher->run(dir + "/none", {"x"}, seconds(5));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::kBadRequest);
  // This file exists but was created without the execute permission.
  std::ofstream(dir + "/plain") << "not executable";
  EXPECT_FALSE(launcher->run(dir + "/plain", {}, seconds(5)).ok());
}
