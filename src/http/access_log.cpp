// Lines are written through the one whole-line writer, so they never mix
// with other threads' lines; the JSON writer escapes whatever a client put
// into the method or path.
#include "http/access_log.h"

#include <atomic>
#include <ctime>

#include "base/json_reply.h"
#include "base/log.h"

namespace quillon {
namespace {

std::atomic<bool> enabled{true};

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof(out), "%s.%03dZ", buf, static_cast<int>(ms.count()));
  return out;
}

}  // namespace

void setAccessLog(bool on) { enabled = on; }

void logAccess(const std::string& method, const std::string& path, int status,
               std::chrono::steady_clock::duration took) {
  if (!enabled) return;
  Json line;
  line["time"] = utcNow();
  line["method"] = method;
  line["path"] = path;
  line["status"] = status;
  line["duration_ms"] =
      std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0;
  printLine(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace quillon
