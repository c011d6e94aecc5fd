#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <ratio>
#include <string>
#include <type_traits>

#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model {

/// The model's time point: system clock, nanosecond ticks since 1970-01-01T00:00:00Z.
using TimePoint = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<TimePoint::period, std::nano>, "time points need nanosecond ticks");

/// "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC; the part below the millisecond is dropped.
std::string to_iso8601_string(TimePoint time_point);
std::ostream& operator<<(std::ostream& os, TimePoint time_point);

/// Reads a date-time with "Z" or a zone offset, and an optional fraction (kept to the
/// microsecond). Throws std::invalid_argument "Unknown ISO8601 time point." or
/// "Wrong decimal fraction or time zone.".
TimePoint date_time_from_iso8601_string(const std::string& text);

/// "PT<seconds>[.mmm]S", with a leading "-" for negative counts.
std::string to_iso8601_string(const Duration& duration);
/// Short text such as "1:30 min", "1:01:01 h" or "infinite".
std::string to_prettified_string(const Duration& duration);
/// Writes the prettified text.
std::ostream& operator<<(std::ostream& os, const Duration& duration);

/// Reads "[-]PT[nH][nM][n[.f]S]". Counts too large saturate to Duration::max() (or min() for a
/// negative text). Throws std::invalid_argument "Unknown ISO8601 duration.".
Duration duration_from_iso8601_string(const std::string& text);

namespace detail {

/// The digits after a decimal point as microseconds (truncated after the sixth digit).
std::int64_t get_fraction(const std::string& digits);

} // namespace detail

} // namespace kx::information_model
