// Diagnostic lines on standard output, written whole so that lines of
// concurrent threads never mix. Every line carries the time (RFC 3339, UTC,
// milliseconds) and a level, as text ("2026-12-20T13:18:48.504Z INFO ...")
// or, in the JSON format, as one object per line with "time", "level" and
// "message" first (for the journal and log shippers).
#pragma once

#include <string_view>

#include "base/json.h"

namespace quillon {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kFatal };
enum class LogFormat { kText, kJson };

// Call once at start, before other threads print. Lines below `minimum`
// are dropped. The default is text, info.
void configureLog(LogFormat format, LogLevel minimum);

// Whether lines of `level` are written (to skip building a costly line).
bool logEnabled(LogLevel level);

// Writes one line at `level`. `fields` (an object, may be null) adds its
// members after the message: in JSON as members, in text as name=value.
void logLine(LogLevel level, std::string_view message, const Json* fields = nullptr);

// An info line (the console lines of the handlers and the scheduler).
void printLine(std::string_view line);
// A debug line, written only with LogLevel = debug.
void debugLine(std::string_view line);

// "2026-12-20T13:18:48.504Z": now, in UTC, with milliseconds.
std::string utcTimestamp();

}  // namespace quillon
