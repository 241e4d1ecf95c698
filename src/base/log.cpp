// One write per line: stdout may be a pipe read by an operator's log
// collector, and many request threads print at once.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace quillon {
namespace {

std::atomic<LogFormat> format{LogFormat::kText};
std::atomic<LogLevel> minimum{LogLevel::kInfo};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kFatal:
      return "FATAL";
  }
  return "INFO";
}

void writeAll(const std::string& buf) {
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    // write may take only part of the buffer, for instance on a pipe that is nearly full; the loop
    // goes on from the first byte not taken.
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Invalid UTF-8 is replaced because the default handler throws on it, which would turn a log call
// into a failure of its caller.
std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A text field's value as it is when that cannot be misread, else quoted.
std::string textValue(const Json& v) {
  if (!v.is_string()) return dumped(v);
  const std::string& s = v.get_ref<const std::string&>();
  // Blanks, quotes and "=" would blur where a value ends and the next name begins: a b is written
  // "a b", while ok stays bare. The unsigned type keeps UTF-8 bytes above 0x7F from comparing as
  // negative and so below a blank.
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return dumped(v);
  return s.empty() ? "\"\"" : s;
}

// A text line stays one line: control bytes in a message (a peer's error
// text, a client's path) are written as escapes.
void appendEscaped(std::string& buf, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (c == '\n') {
      buf += "\\n";
    } else if (c == '\r') {
      buf += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // Two hex digits, high half first: ESC (0x1B) splits into 1 and 11 and is written \x1b. Tabs
      // pass unchanged.
      buf += "\\x";
      buf += kHex[c >> 4];
      buf += kHex[c & 15];
    } else {
      buf.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string utcTimestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The part within the current second: 1500 ms since the epoch leaves 500.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[48];
  std::snprintf(out, sizeof(out), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return out;
}

void configureLog(LogFormat f, LogLevel m) {
  format = f;
  minimum = m;
}

// Relies on LogLevel being declared from least to most severe; a new level must go in at its rank.
bool logEnabled(LogLevel level) { return level >= minimum.load(std::memory_order_relaxed); }

void logLine(LogLevel level, std::string_view message, const Json* fields) {
  if (!logEnabled(level)) return;
  std::string buf;
  if (format.load(std::memory_order_relaxed) == LogFormat::kJson) {
    Json line;
    line["time"] = utcTimestamp();
    line["level"] = levelName(level);
    line["message"] = std::string(message);
    // A field named time, level or message replaces that member's value but keeps its place in the
    // line.
    if (fields && fields->is_object())
      for (const auto& [k, v] : fields->items()) line[k] = v;
    buf = dumped(line);
  } else {
    buf = utcTimestamp();
    buf += ' ';
    buf += levelName(level);
    buf += ' ';
    appendEscaped(buf, message);
    if (fields && fields->is_object())
      for (const auto& [k, v] : fields->items()) buf += ' ' + k + '=' + textValue(v);
  }
  // The line break joins the same buffer, so text and break go to writeAll together and no other
  // thread's line can come between two separate calls.
  buf.push_back('\n');
  writeAll(buf);
}

void printLine(std::string_view line) { logLine(LogLevel::kInfo, line); }

void debugLine(std::string_view line) { logLine(LogLevel::kDebug, line); }

}  // namespace quillon
