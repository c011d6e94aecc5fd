/*
 * Converts durations and UTC time points to and from ISO 8601 text. Durations are written as [-]PT
 * seconds [.mmm] S and time points as YYYY-MM-DDTHH:MM:SS.mmmZ, both truncated to milliseconds.
 * Parsing a time point reads the date and time with std::get_time, matches the fraction and zone
 * with a regex, and sums every part in microseconds with overflow checks. The plain parsers throw
 * std::invalid_argument, while the opt_ variants return nullopt on any failure.
 */
#include "kx/gateway/utils/iso8601.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kx::utils {

namespace {

// std::regex recurses per character and overflows the stack on long inputs; no valid text
// comes anywhere near this length.
constexpr std::size_t MAX_TEXT_LENGTH = 4096;

constexpr const char* UNKNOWN_TIME_POINT = "Unknown ISO8601 time point.";
constexpr const char* WRONG_FRACTION_OR_ZONE = "Wrong decimal fraction or time zone.";
constexpr const char* UNKNOWN_DURATION = "Unknown ISO8601 duration.";

// The first six digits, padded on the right to six: the fraction in microseconds.
std::int64_t fraction_to_microseconds(const std::string& digits) {
  std::int64_t result = 0;
  // Digits past the sixth are dropped, not rounded: "5" gives 500000 and "1234567" gives 123456.
  for (std::size_t i = 0; i < 6; ++i) {
    result = result * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  }
  return result;
}

// A decimal digit string as a signed 64-bit number; false when it does not fit.
bool parse_digits(const std::string& digits, std::int64_t& result) {
  result = 0;
  for (const char digit : digits) {
    if (__builtin_mul_overflow(result, 10, &result) || __builtin_add_overflow(result, digit - '0', &result)) {
      return false;
    }
  }
  return true;
}

// result += count * factor; false on overflow.
bool add_product(std::int64_t& result, std::int64_t count, std::int64_t factor) {
  std::int64_t product = 0;
  return !__builtin_mul_overflow(count, factor, &product) && !__builtin_add_overflow(result, product, &result);
}

}  // namespace

std::string to_iso8601_string(const Seconds& duration) {
  const double seconds = duration.count();
  // Computed in doubles: the truncated values need not fit into an integer.
  const double whole = std::trunc(std::fabs(seconds));
  // For example, -1.2345 s gives whole 1 and milliseconds 234, written as "-PT1.234S"; the sign is
  // taken from seconds itself.
  double milliseconds = std::fmod(std::trunc(std::fabs(seconds) * 1000.0), 1000.0);
  if (!std::isfinite(milliseconds)) {  // the product overflowed: no millisecond digits left
    milliseconds = 0.0;
  }
  char buffer[400];
  if (milliseconds != 0.0) {
    std::snprintf(buffer, sizeof buffer, "%sPT%.0f.%03.0fS", seconds < 0 ? "-" : "", whole, milliseconds);
  } else {
    std::snprintf(buffer, sizeof buffer, "%sPT%.0fS", seconds < 0 ? "-" : "", whole);
  }
  return buffer;
}

std::string to_iso8601_string(const TimePoint& time_point) {
  constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;
  const std::int64_t nanoseconds = time_point.time_since_epoch().count();
  // For example, -1 ns gives seconds -1 and remainder 999999999, written as
  // 1969-12-31T23:59:59.999Z.
  std::int64_t seconds = nanoseconds / NANOSECONDS_PER_SECOND;
  std::int64_t remainder = nanoseconds % NANOSECONDS_PER_SECOND;
  if (remainder < 0) {  // floor, so that times before 1970 keep a positive millisecond part
    --seconds;
    remainder += NANOSECONDS_PER_SECOND;
  }
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
  char milliseconds[8];
  // remainder / 1000000 truncates to whole milliseconds, from 0 to 999.
  std::snprintf(milliseconds, sizeof milliseconds, ".%03dZ", static_cast<int>(remainder / 1000000));
  return std::string(text, length) + milliseconds;
}

TimePoint time_point_from_iso8601_string(const std::string& text) {
  static const std::regex ZONE_PATTERN(R"((?:\.(\d+))?(?:(?:([\+-])(\d\d)(?::(\d\d))?)|Z))",
                                       std::regex::ECMAScript);
  if (text.size() > MAX_TEXT_LENGTH) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  std::tm fields{};
  std::string rest;
  // get_time stops after the seconds. The rest of that word, up to the next whitespace, must be
  // the fraction and zone, such as ".250+02:00" or "Z"; text after that whitespace is not
  // examined.
  stream >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S");
  if (stream.fail() || !(stream >> rest)) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  std::smatch match;
  if (!std::regex_match(rest, match, ZONE_PATTERN)) {
    throw std::invalid_argument(WRONG_FRACTION_OR_ZONE);
  }

  fields.tm_isdst = 0;
  // timegm reads the fields as UTC, so the zone offset is applied separately below.
  const std::int64_t seconds = ::timegm(&fields);
  std::int64_t microseconds = 0;
  bool fits = add_product(microseconds, seconds, 1000000);
  if (match[1].matched) {
    fits = fits && add_product(microseconds, fraction_to_microseconds(match[1].str()), 1);
  }
  if (match[2].matched) {
    // The offset is subtracted to reach UTC, so "+" gives sign -1 and 10:00+02:00 becomes 08:00Z.
    // The minutes carry the same sign as the hours.
    const std::int64_t sign = match[2].str() == "+" ? -1 : 1;
    fits = fits && add_product(microseconds, sign * std::stoll(match[3].str()), 3600000000LL);
    if (match[4].matched) {
      fits = fits && add_product(microseconds, sign * std::stoll(match[4].str()), 60000000LL);
    }
  }
  if (!fits) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
  // The product is computed in __int128 because int64 microseconds times 1000 can exceed the int64
  // range.
  __int128 nanoseconds = static_cast<__int128>(microseconds) * 1000;
  // The earliest time point is written with its milliseconds floored, just below the range:
  // a text within that last millisecond reads as the earliest time point.
  if (nanoseconds < EARLIEST && nanoseconds > static_cast<__int128>(EARLIEST) - 1000000) {
    nanoseconds = EARLIEST;
  }
  if (nanoseconds < EARLIEST || nanoseconds > std::numeric_limits<std::int64_t>::max()) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  return TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

// Catches every exception, so callers get nullopt for any failure.
std::optional<TimePoint> opt_time_point_from_iso8601_string(const std::string& text) {
  try {
    return time_point_from_iso8601_string(text);
  } catch (...) {
    return std::nullopt;
  }
}

Seconds duration_from_iso8601_string(const std::string& text) {
  // The pattern accepts an optional leading minus, then "P", then only time parts after "T":
  // hours, minutes, and seconds with an optional fraction. Each part is optional, but at least one
  // must be present. "P" and "PT" alone fail, and date parts such as "P1D" are rejected.
  static const std::regex DURATION_PATTERN(
      R"(^(\-)?P(?!$)(?:T(?=.*[HMS])(?:(\d+)H)?(?:(\d+)M)?(?:(\d+)(?:\.(\d+))?S)?)?$)", std::regex::ECMAScript);
  if (text.size() > MAX_TEXT_LENGTH) {
    throw std::invalid_argument(UNKNOWN_DURATION);
  }
  std::smatch match;
  if (!std::regex_match(text, match, DURATION_PATTERN)) {
    throw std::invalid_argument(UNKNOWN_DURATION);
  }
  const bool negative = match[1].matched;

  std::int64_t microseconds = 0;
  bool fits = true;
  // Each group is parsed with overflow checks and scaled to microseconds. For example,
  // "PT1H30M2.5S" gives 3600000000 + 1800000000 + 2000000 + 500000 = 5402500000, returned as
  // 5402.5 s.
  const std::pair<int, std::int64_t> parts[] = {{2, 3600000000LL}, {3, 60000000LL}, {4, 1000000LL}};
  for (const auto& [group, factor] : parts) {
    std::int64_t count = 0;
    if (fits && match[group].matched) {
      fits = parse_digits(match[group].str(), count) && add_product(microseconds, count, factor);
    }
  }
  if (fits && match[5].matched) {
    fits = add_product(microseconds, fraction_to_microseconds(match[5].str()), 1);
  }
  // On overflow the result saturates to plus or minus 2^63 seconds instead of throwing, unlike the
  // time-point parser.
  if (!fits) {
    const double limit = 9223372036854775808.0;  // 2^63 s
    return Seconds(negative ? -limit : limit);
  }
  const double seconds = static_cast<double>(microseconds) / 1e6;
  return Seconds(negative ? -seconds : seconds);
}

std::optional<Seconds> opt_duration_from_iso8601_string(const std::string& text) {
  try {
    return duration_from_iso8601_string(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kx::utils
