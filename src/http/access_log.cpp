// Lines are written through the one whole-line writer, so they never mix
// with other threads' lines and follow the LogFormat setting; the JSON
// writer escapes whatever a client put into the method or path.
#include "http/access_log.h"

#include <atomic>

#include "base/json_reply.h"
#include "base/log.h"

namespace quillon {
namespace {

std::atomic<bool> enabled{true};

}  // namespace

void setAccessLog(bool on) { enabled = on; }

void logAccess(const std::string& method, const std::string& path, int status,
               std::chrono::steady_clock::duration took) {
  if (!enabled) return;
  Json fields;
  fields["method"] = method;
  fields["path"] = path;
  fields["status"] = status;
  fields["duration_ms"] =
      std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0;
  logLine(LogLevel::kInfo, "request", &fields);
}

}  // namespace quillon
