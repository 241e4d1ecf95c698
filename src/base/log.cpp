// One write per line: stdout may be a pipe read by an operator's log
// collector, and many request threads print at once.
#include "base/log.h"

#include <unistd.h>

#include <string>

namespace quillon {

void printLine(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillon
