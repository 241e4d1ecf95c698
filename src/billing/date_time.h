// The billing service's date-times: RFC 3339 texts read into a moment that
// keeps the zone offset it came with, and written back the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

struct DateTime {
  // 0001-01-01T00:00:00Z, what a missing or unreadable date-time reads as.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999,999,999 past `seconds`
  int32_t offsetSeconds = 0;       // the zone offset east of UTC it was written with

  bool operator==(const DateTime& o) const {
    return seconds == o.seconds && nanos == o.nanos && offsetSeconds == o.offsetSeconds;
  }
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "t", "z" and a blank
// for "T" are taken too. Digits past the ninth of the fraction are dropped.
// Nothing when the text is not such a date-time or names no real date
// (a 30 February, an hour 24, an offset of 24 hours or more).
std::optional<DateTime> parseRfc3339(std::string_view text);

// The moment as RFC 3339 text in its own offset ("Z" for an offset of 0),
// with the fraction only as far as it is not zero: "2026-12-20T12:00:00Z",
// "2026-12-20T13:00:00.25+01:00".
std::string writeRfc3339(const DateTime& t);

// Whole days from `nowSeconds` until `thenSeconds` (both seconds since
// 1970): the difference divided by 3600 and then by 24, each division
// toward zero. 36 hours ago is -1, 20 hours ago 0, 50 hours ahead 2.
int64_t remainingDays(int64_t thenSeconds, int64_t nowSeconds);

}  // namespace quillon
