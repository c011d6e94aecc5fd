#pragma once

#include <chrono>
#include <optional>
#include <string>

/// ISO-8601 texts of durations (seconds only, "PT…S") and of UTC time points, as the service
/// programs write them into their messages. Distinct from the information model's own ISO-8601
/// functions; never bring both namespaces in with `using`.
namespace kx::utils {

/// System-clock time point with nanosecond ticks.
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
/// Seconds held in a double.
using Seconds = std::chrono::duration<double>;

/// "PT<seconds>S", with "." and three millisecond digits only when the milliseconds are not zero,
/// preceded by "-" for negative durations: 1.5 s gives "PT1.500S", 90 s "PT90S", -0.25 s
/// "-PT0.250S". Seconds and milliseconds are truncated toward zero.
std::string to_iso8601_string(const Seconds& duration);

/// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; the milliseconds are floored, so times before 1970 also
/// give three digits.
std::string to_iso8601_string(const TimePoint& time_point);

/// Reads "YYYY-MM-DDTHH:MM:SS" followed by an optional fraction and a zone ("Z", "+HH", "-HH",
/// "+HH:MM", "-HH:MM"); fraction digits beyond the microsecond are dropped. Throws
/// std::invalid_argument "Unknown ISO8601 time point." when the date and time fields cannot be
/// read, nothing follows them, the text is longer than 4096 characters or the time point is not
/// representable, and "Wrong decimal fraction or time zone." when what follows them is not a
/// fraction and zone.
TimePoint time_point_from_iso8601_string(const std::string& text);
/// As above; empty instead of any exception.
std::optional<TimePoint> opt_time_point_from_iso8601_string(const std::string& text);

/// Reads "[-]PT[<n>H][<n>M][<n>[.<digits>]S]" (at least one part; years, months, weeks and days are
/// not accepted), to the microsecond. A duration whose hours, minutes, seconds or total does not fit
/// into a signed 64-bit count of microseconds gives 2^63 s (negative with "-"). Throws
/// std::invalid_argument "Unknown ISO8601 duration." for any other text and for texts longer than
/// 4096 characters.
Seconds duration_from_iso8601_string(const std::string& text);
/// As above; empty instead of any exception.
std::optional<Seconds> opt_duration_from_iso8601_string(const std::string& text);

}  // namespace kx::utils
