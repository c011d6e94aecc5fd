#pragma once

#include <cstdint>
#include <string>

namespace kx::gateway {

/// The value of an ISO-8601 duration text such as "P1Y2M", "-P1D" or "PT1.5S".
struct CalendarDuration {
  /// The longest text that is parsed; a longer one is no duration.
  static constexpr std::size_t MAX_TEXT = 64;

  /// Throws std::bad_cast for an empty, malformed or over-long text and for a count that does not
  /// fit its field or whose milliseconds do not fit 64 bits.
  explicit CalendarDuration(const std::string& text);

  /// (years × 31556952 + months × 2629746 + days × 86400) s + time, in whole milliseconds
  /// truncated toward zero.
  std::int64_t to_milliseconds() const;

  std::int32_t years = 0;
  std::int32_t months = 0;
  std::int64_t days = 0;
  /// Hours, minutes, seconds and fraction, in microseconds.
  std::int64_t time = 0;
};

}  // namespace kx::gateway
