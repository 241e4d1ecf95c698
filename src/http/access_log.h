// The access log: one line per request on standard output, for the
// operator's log collector, in the format of the other lines (LogFormat).
#pragma once

#include <chrono>
#include <string>

namespace quillon {

// On by default; the AccessLog setting turns it off.
void setAccessLog(bool on);

// Writes the line "request" with the fields method, path, status and
// duration_ms (in JSON: {"time", "level", "message", "method", ...}): the
// decoded path without its
// query (forms may carry passwords there), never a header, a field or a
// body, so no token, password or cookie can reach the log.
void logAccess(const std::string& method, const std::string& path, int status,
               std::chrono::steady_clock::duration took);

}  // namespace quillon
