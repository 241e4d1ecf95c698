// Starting an outside program without a shell: an argument list passed as
// it is, a wait with a time limit, and the program's whole process group
// ended when the limit passes, so no caller waits forever.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon {

struct ProcessExit {
  bool timedOut = false;  // the limit passed and the process group was ended
  int status = -1;        // exit status; 128 + signal number when a signal ended it
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Starts `program` (a path; argv[0] is `program` itself) with `args`,
  // each one argument exactly as given: no shell ever reads them. The
  // program gets this process's environment, /dev/null as standard input,
  // output and error and no other descriptor of this process, default
  // signal dispositions, and a process group of its own. Waits until it exits or `limit` passes;
  // then its group gets SIGTERM and, a second later, SIGKILL, and the program is reaped. Processes
  // that left the group (setsid) are not touched. Errors: kBadRequest when the program cannot be
  // started (missing, not executable), kInternal when waiting for it fails.
  virtual Result<ProcessExit> run(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) = 0;
};

// The posix_spawn implementation. Safe to share between threads.
std::shared_ptr<ProcessLauncher> makeProcessLauncher();

}  // namespace quillon
