/*
 * Converts time points and durations to and from ISO 8601 text. A TimePoint counts nanoseconds
 * from 1970 and prints in UTC with milliseconds. It parses from a fixed-width
 * "YYYY-MM-DDThh:mm:ss" followed by a mandatory suffix holding an optional fraction and a zone,
 * with blanks allowed around them. A Duration counts milliseconds. It prints as seconds with up to
 * three decimals and parses from the "PT" form through microseconds, saturating at its limits on
 * overflow. The helpers report failure with false or nullopt, and only the public parsers throw
 * std::invalid_argument.
 */
#include "kx/information_model/utility/iso8601.hpp"

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace kx::information_model {

namespace {

// No valid text comes anywhere near this length.
constexpr std::size_t MAX_TEXT_LENGTH = 4096;

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

constexpr const char* UNKNOWN_TIME_POINT = "Unknown ISO8601 time point.";
constexpr const char* WRONG_SUFFIX = "Wrong decimal fraction or time zone.";
constexpr const char* UNKNOWN_DURATION = "Unknown ISO8601 duration.";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date. A day beyond the month's length simply
// counts on into the next month.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // belong to the previous year.
  year -= month <= 2 ? 1 : 0;
  // This floors the division for negative years: year -1 gives era -1, not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // The day of the year counts from 1 March. For 1970-01-01 the year is 1969, the era is 4,
  // year_of_era is 369, and month 1 gives (153 * 10 + 2) / 5 = 306.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Continuing 1970-01-01: day_of_era = 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 =
  // 719468, which gives 0.
  return era * 146097 + day_of_era - 719468;
}

// Reads exactly `width` digits at `pos` into `value`, within [low, high].
bool read_number(const std::string& text, std::size_t& pos, int width, int low, int high, int& value) {
  // Short text fails before anything is indexed; on any failure pos and value stay unchanged.
  if (pos + static_cast<std::size_t>(width) > text.size()) {
    return false;
  }
  int result = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + static_cast<std::size_t>(i)];
    if (!is_digit(c)) {
      return false;
    }
    result = result * 10 + (c - '0');
  }
  if (result < low || result > high) {
    return false;
  }
  pos += static_cast<std::size_t>(width);
  value = result;
  return true;
}

bool read_char(const std::string& text, std::size_t& pos, char expected) {
  if (pos < text.size() && text[pos] == expected) {
    ++pos;
    return true;
  }
  return false;
}

// A decimal number without sign; nullopt when it exceeds the signed 64-bit range.
std::optional<std::int64_t> parse_count(const std::string& digits) {
  std::int64_t value = 0;
  for (char c : digits) {
    // Callers pass only runs of digits. Any run of 20 or more digits (at least 10^19) is sure to
    // fail.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// a * factor + sum, or nullopt on overflow.
std::optional<std::int64_t> add_product(std::int64_t sum, std::int64_t a, std::int64_t factor) {
  std::int64_t product = 0;
  // sum doubles as the output of the addition; on overflow its partial value is discarded.
  if (__builtin_mul_overflow(a, factor, &product) || __builtin_add_overflow(sum, product, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// Reads the digits from pos on; the position after them.
std::size_t skip_digits(const std::string& text, std::size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) {
    ++pos;
  }
  return pos;
}

// What follows the seconds of a date-time: "[.<digits>](Z|(+|-)hh[:mm])", nothing else.
struct Suffix {
  std::string fraction;  // empty when absent
  int offset_sign = 0;   // 0 for "Z"; -1 for "+", 1 for "-" (what to add to reach UTC)
  int offset_hours = 0;
  int offset_minutes = 0;
};

std::optional<Suffix> read_suffix(const std::string& text) {
  Suffix suffix;
  std::size_t pos = 0;
  // A dot must be followed by at least one digit, so ".Z" fails.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t end = skip_digits(text, pos + 1);
    if (end == pos + 1) {
      return std::nullopt;
    }
    suffix.fraction = text.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  // "Z" is accepted only as the last character; "Zx" falls through to the sign check and fails.
  if (pos + 1 == text.size() && text[pos] == 'Z') {
    return suffix;
  }
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) {
    return std::nullopt;
  }
  // For example, "+02" means the local time is two hours ahead, so two hours are subtracted to
  // reach UTC.
  suffix.offset_sign = text[pos] == '+' ? -1 : 1;
  ++pos;
  // Hours and minutes are only limited to two digits (0 to 99), not to real zone offsets.
  if (!read_number(text, pos, 2, 0, 99, suffix.offset_hours)) {
    return std::nullopt;
  }
  if (pos == text.size()) {
    return suffix;
  }
  // Minutes need a colon, so "+0230" fails while "+02:30" passes.
  if (!read_char(text, pos, ':') || !read_number(text, pos, 2, 0, 99, suffix.offset_minutes) || pos != text.size()) {
    return std::nullopt;
  }
  return suffix;
}

// "[-]PT[<digits>H][<digits>M][<digits>[.<digits>]S]" with at least one part.
struct DurationParts {
  bool negative = false;
  std::optional<std::string> hours, minutes, seconds, fraction;
};

std::optional<DurationParts> read_duration(const std::string& text) {
  DurationParts parts;
  std::size_t pos = 0;
  if (read_char(text, pos, '-')) {
    parts.negative = true;
  }
  // "P" must be followed directly by "T", so a day part is not read; "PT" alone fails.
  if (!read_char(text, pos, 'P') || !read_char(text, pos, 'T') || pos == text.size()) {
    return std::nullopt;
  }
  int stage = 0;  // 1 after hours, 2 after minutes, 3 after seconds
  while (pos < text.size()) {
    const std::size_t end = skip_digits(text, pos);
    // A run of digits with no unit after it fails, as in "PT5"; so does a unit with no digits, as
    // in "PTH".
    if (end == pos || end == text.size()) {
      return std::nullopt;
    }
    std::string digits = text.substr(pos, end - pos);
    const char unit = text[end];
    pos = end + 1;
    // stage keeps the order H, M, S with each at most once: "PT1M2H" fails because H needs a stage
    // below 1.
    if (unit == 'H' && stage < 1) {
      parts.hours = std::move(digits);
      stage = 1;
    } else if (unit == 'M' && stage < 2) {
      parts.minutes = std::move(digits);
      stage = 2;
    } else if ((unit == 'S' || unit == '.') && stage < 3) {
      parts.seconds = std::move(digits);
      if (unit == '.') {
        const std::size_t fraction_end = skip_digits(text, pos);
        // The fraction needs digits and a closing "S", so both "PT1.S" and "PT1.5" fail.
        if (fraction_end == pos || !(fraction_end < text.size() && text[fraction_end] == 'S')) {
          return std::nullopt;
        }
        parts.fraction = text.substr(pos, fraction_end - pos);
        pos = fraction_end + 1;
      }
      stage = 3;
    } else {
      return std::nullopt;
    }
  }
  return parts;
}

} // namespace

std::string to_iso8601_string(TimePoint time_point) {
  const std::int64_t ticks = time_point.time_since_epoch().count();
  // This is floor division, so times before 1970 keep rest in [0, 1e9): -1 ns gives seconds -1 and
  // rest 999999999, which prints as 1969-12-31T23:59:59.999Z.
  std::int64_t seconds = ticks / 1000000000;
  std::int64_t rest = ticks % 1000000000;
  if (rest < 0) {
    --seconds;
    rest += 1000000000;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  // rest is truncated to milliseconds; the nanoseconds below them are not printed.
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(rest / 1000000));
  return buffer;
}

std::ostream& operator<<(std::ostream& os, TimePoint time_point) { return os << to_iso8601_string(time_point); }

TimePoint date_time_from_iso8601_string(const std::string& text) {
  if (text.size() > MAX_TEXT_LENGTH) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  std::size_t pos = 0;
  while (pos < text.size() && is_blank(text[pos])) {
    ++pos;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Every field has a fixed width. Second 60 rolls into the next minute, and day 31 is accepted in
  // every month and rolls on, so 2023-02-31 reads as 2023-03-03.
  const bool read = read_number(text, pos, 4, 0, 9999, year) && read_char(text, pos, '-') &&
                    read_number(text, pos, 2, 1, 12, month) && read_char(text, pos, '-') &&
                    read_number(text, pos, 2, 1, 31, day) && read_char(text, pos, 'T') &&
                    read_number(text, pos, 2, 0, 23, hour) && read_char(text, pos, ':') &&
                    read_number(text, pos, 2, 0, 59, minute) && read_char(text, pos, ':') &&
                    read_number(text, pos, 2, 0, 60, second);
  while (pos < text.size() && is_blank(text[pos])) {
    ++pos;
  }
  std::size_t suffix_end = pos;
  while (suffix_end < text.size() && !is_blank(text[suffix_end])) {
    ++suffix_end;
  }
  // The suffix is mandatory: a date-time without a zone fails.
  if (!read || suffix_end == pos) {
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  const std::optional<Suffix> suffix = read_suffix(text.substr(pos, suffix_end - pos));
  if (!suffix) {
    throw std::invalid_argument(WRONG_SUFFIX);
  }

  // Wide arithmetic: the seconds alone may leave the 64-bit nanosecond range that fraction or
  // offset bring the result back into.
  const __int128 seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // 128-bit arithmetic is needed because a year near 9999 gives about 2.5e20 ns, far beyond the
  // int64 maximum of about 9.2e18.
  __int128 ticks = seconds * 1000000000;
  if (!suffix->fraction.empty()) {
    // get_fraction yields microseconds, hence the factor 1000; fraction digits past the sixth are
    // dropped.
    ticks += static_cast<__int128>(detail::get_fraction(suffix->fraction)) * 1000;
  }
  // "+02:30" has sign -1, so 2 h and 30 min are subtracted; "Z" has sign 0 and adds nothing.
  ticks += static_cast<__int128>(suffix->offset_sign * suffix->offset_hours) * 3600000000000LL;
  ticks += static_cast<__int128>(suffix->offset_sign * suffix->offset_minutes) * 60000000000LL;
  // The earliest time point is written with its milliseconds floored, just below the range:
  // a text within that last millisecond reads as the earliest time point.
  if (ticks < INT64_MIN_VALUE && ticks > static_cast<__int128>(INT64_MIN_VALUE) - 1000000) {
    ticks = INT64_MIN_VALUE;
  }
  if (ticks > INT64_MAX_VALUE || ticks < INT64_MIN_VALUE) {
    // Outside the range of the nanosecond time point.
    throw std::invalid_argument(UNKNOWN_TIME_POINT);
  }
  return TimePoint(TimePoint::duration(static_cast<std::int64_t>(ticks)));
}

std::string to_iso8601_string(const Duration& duration) {
  const std::int64_t count = duration.count();
  // The magnitude in unsigned arithmetic, so that the smallest count has one too.
  const std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string text = count < 0 ? "-PT" : "PT";
  // Seconds only, never hours: -1500 ms gives "-PT1.500S" and 2000 ms gives "PT2S".
  text += std::to_string(magnitude / 1000);
  if (magnitude % 1000 != 0) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, ".%03u", static_cast<unsigned>(magnitude % 1000));
    text += buffer;
  }
  text += 'S';
  return text;
}

std::string to_prettified_string(const Duration& duration) {
  const std::int64_t count = duration.count();
  // Only the largest count is printed as "infinite"; Duration::min() prints as a number.
  if (count == INT64_MAX_VALUE) {
    return "infinite";
  }
  const std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  // Rounded half up to whole seconds: 1499 ms gives 1 s and 1500 ms gives 2 s.
  const std::uint64_t total_seconds = (magnitude + 500) / 1000;
  const std::uint64_t hours = total_seconds / 3600;
  const unsigned minutes = static_cast<unsigned>(total_seconds / 60 % 60);
  const unsigned seconds = static_cast<unsigned>(total_seconds % 60);
  char buffer[48];
  // For example, 3723000 ms prints "1:02:03 h", 7200000 ms prints "2:00 h", and 90000 ms prints
  // "1:30 min".
  if (hours > 0) {
    if (seconds != 0) {
      std::snprintf(buffer, sizeof buffer, "%llu:%02u:%02u h", static_cast<unsigned long long>(hours), minutes, seconds);
    } else {
      std::snprintf(buffer, sizeof buffer, "%llu:%02u h", static_cast<unsigned long long>(hours), minutes);
    }
  } else {
    std::snprintf(buffer, sizeof buffer, "%u:%02u min", minutes, seconds);
  }
  return (count < 0 ? "-" : "") + std::string(buffer);
}

std::ostream& operator<<(std::ostream& os, const Duration& duration) { return os << to_prettified_string(duration); }

Duration duration_from_iso8601_string(const std::string& text) {
  if (text.size() > MAX_TEXT_LENGTH) {
    throw std::invalid_argument(UNKNOWN_DURATION);
  }
  const std::optional<DurationParts> parts = read_duration(text);
  if (!parts) {
    throw std::invalid_argument(UNKNOWN_DURATION);
  }
  const bool negative = parts->negative;
  // Any overflow returns the limit in the duration's direction instead of throwing.
  const Duration saturated = negative ? Duration::min() : Duration::max();

  std::optional<std::int64_t> microseconds = 0;
  // The entries point to the optional parts, so the digit strings are not copied.
  const std::pair<const std::optional<std::string>*, std::int64_t> units[] = {
      {&parts->hours, 3600000000LL}, {&parts->minutes, 60000000LL}, {&parts->seconds, 1000000LL}};
  for (const auto& [digits, factor] : units) {
    if (!*digits) {
      continue;
    }
    const std::optional<std::int64_t> count = parse_count(**digits);
    if (!count) {
      return saturated;
    }
    microseconds = add_product(*microseconds, *count, factor);
    if (!microseconds) {
      return saturated;
    }
  }
  if (parts->fraction) {
    // The fraction is already in microseconds, so it is added with factor 1.
    microseconds = add_product(*microseconds, detail::get_fraction(*parts->fraction), 1);
    if (!microseconds) {
      return saturated;
    }
  }
  // microseconds is never negative here (counts and factors are non-negative), so negating it
  // cannot overflow.
  const std::int64_t sum = negative ? -*microseconds : *microseconds;
  // Division truncates toward zero: "PT0.0015S" gives 1500 µs and then 1 ms, and the negative text
  // gives -1 ms.
  return Duration(sum / 1000);
}

namespace detail {

std::int64_t get_fraction(const std::string& digits) {
  // Leading digits, then only non-digits; anything else reads as 0.
  std::size_t digit_count = 0;
  while (digit_count < digits.size() && is_digit(digits[digit_count])) {
    ++digit_count;
  }
  // A digit after a non-digit makes the result 0, as in "12a3".
  for (std::size_t i = digit_count; i < digits.size(); ++i) {
    if (is_digit(digits[i])) {
      return 0;
    }
  }
  std::int64_t microseconds = 0;
  // The first six digits become microseconds, padded with zeros: "5" gives 500000 and "1234567"
  // gives 123456.
  for (std::size_t i = 0; i < 6; ++i) {
    microseconds = microseconds * 10 + (i < digit_count ? digits[i] - '0' : 0);
  }
  return microseconds;
}

} // namespace detail

} // namespace kx::information_model
