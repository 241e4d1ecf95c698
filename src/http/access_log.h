// The access log: one JSON line per request on standard output, for the
// operator's log collector.
#pragma once

#include <chrono>
#include <string>

namespace quillon {

// On by default; the AccessLog setting turns it off.
void setAccessLog(bool on);

// Writes {"time", "method", "path", "status", "duration_ms"} as one line:
// the time in UTC (RFC 3339, milliseconds), the decoded path without its
// query (forms may carry passwords there), never a header, a field or a
// body, so no token, password or cookie can reach the log.
void logAccess(const std::string& method, const std::string& path, int status,
               std::chrono::steady_clock::duration took);

}  // namespace quillon
