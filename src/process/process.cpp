// posix_spawn rather than fork: it does not copy a large server's page
// tables, and it reports a program that cannot be executed as an error
// value. The wait watches a pidfd, so the limit holds to the millisecond
// without polling; kernels without pidfds fall back to a short poll.
#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillon {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kGrace{1000};  // between SIGTERM and SIGKILL

int statusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Waits until `pid` has ended or `deadline` passes, without reaping it:
// while it stays a zombie its process group id cannot be reused, so the
// group can still be signalled safely. True when it has ended.
bool waitEnded(pid_t pid, int pidfd, Clock::time_point deadline) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

class SpawnLauncher : public ProcessLauncher {
 public:
  Result<ProcessExit> run(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process goes along: the server's sockets are not
    // all close-on-exec, and a relay that outlives the runner would keep its
    // listener and its clients' connections open.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The server ignores SIGPIPE; the program should not inherit that.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0)
      return makeError(ErrorKind::kBadRequest,
                       "cannot start " + program + ": " + std::strerror(rc));

    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ProcessExit out;
    if (!waitEnded(pid, pidfd, Clock::now() + limit)) {
      out.timedOut = true;
      kill(-pid, SIGTERM);
      waitEnded(pid, pidfd, Clock::now() + kGrace);
      kill(-pid, SIGKILL);  // whatever of the group is left
    }
    if (pidfd >= 0) close(pidfd);
    siginfo_t info{};
    int w;
    do {
      w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (w != 0 && errno == EINTR);
    if (w != 0)
      return makeError(ErrorKind::kInternal,
                       "cannot wait for " + program + ": " + std::strerror(errno));
    out.status = statusOf(info);
    return out;
  }
};

}  // namespace

std::shared_ptr<ProcessLauncher> makeProcessLauncher() { return std::make_shared<SpawnLauncher>(); }

}  // namespace quillon
