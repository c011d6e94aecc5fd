/*
 * Parses an ISO-8601 duration text into calendar fields and converts it to milliseconds using
 * fixed lengths for a year, a month and a day. One regex checks the whole text and captures each
 * number. The helpers turn digits into counts and throw std::bad_cast on any overflow. The
 * constructor finishes by converting to milliseconds, so a text whose total overflows fails to
 * construct.
 */
#include "calendar_duration.hpp"

#include <limits>
#include <regex>
#include <typeinfo>

namespace kx::gateway {

namespace {

// A year here is 365.2425 days and a month is a twelfth of that year; a day is fixed at 86400 s.
constexpr std::int64_t SECONDS_PER_YEAR = 31556952;
constexpr std::int64_t SECONDS_PER_MONTH = 2629746;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// An absent group counts as 0. The check before each step keeps value × 10 + digit within int64,
// so a digit string past the int64 maximum throws instead of wrapping.
std::int64_t checked_count(const std::ssub_match& digits) {
  if (!digits.matched) {
    return 0;
  }
  std::int64_t value = 0;
  for (const char digit : digits.str()) {
    if (value > (std::numeric_limits<std::int64_t>::max() - (digit - '0')) / 10) {
      throw std::bad_cast();
    }
    value = value * 10 + (digit - '0');
  }
  return value;
}

std::int64_t checked_multiply_add(std::int64_t sum, std::int64_t count, std::int64_t factor) {
  std::int64_t product = 0;
  // Each builtin stores the exact result and returns true when that result did not fit.
  if (__builtin_mul_overflow(count, factor, &product) || __builtin_add_overflow(sum, product, &sum)) {
    throw std::bad_cast();
  }
  return sum;
}

// Only the upper bound is checked, because counts come from plain digits and are never negative.
std::int32_t narrow_count(std::int64_t count) {
  if (count > std::numeric_limits<std::int32_t>::max()) {
    throw std::bad_cast();
  }
  return static_cast<std::int32_t>(count);
}

}  // namespace

CalendarDuration::CalendarDuration(const std::string& text) {
  // The lookahead after P rejects a bare "P". The one after T requires an hour, minute or second
  // part, so "PT" and "P1DT" fail. Group 16 holds the fraction digits of the seconds.
  static const std::regex pattern(
      R"(^(\-)?P(?!$)((\d+)Y)?((\d+)M)?((\d+)D)?(T(?=.*[HMS])((\d+)H)?((\d+)M)?((\d+)(\.(\d+))?S)?)?$)");
  std::smatch match;
  if (text.empty() || text.size() > MAX_TEXT || !std::regex_match(text, match, pattern)) {
    throw std::bad_cast();
  }
  years = narrow_count(checked_count(match[3]));
  months = narrow_count(checked_count(match[5]));
  days = checked_count(match[7]);
  std::int64_t micros = checked_multiply_add(0, checked_count(match[10]), 3600000000LL);
  micros = checked_multiply_add(micros, checked_count(match[12]), 60000000LL);
  micros = checked_multiply_add(micros, checked_count(match[14]), 1000000LL);
  const std::string fraction = match[16].str();
  // The first fraction digit is worth 100000 µs and each later digit a tenth of the one before;
  // digits past the sixth are dropped. "PT1.5S" gives 1000000 + 5 × 100000 = 1500000 µs.
  std::int64_t scale = 100000;
  for (std::size_t index = 0; index < fraction.size() && scale > 0; ++index, scale /= 10) {
    micros = checked_multiply_add(micros, fraction[index] - '0', scale);
  }
  time = micros;
  // Negating after narrowing always fits, because each count is non-negative and at most its
  // type's maximum.
  if (match[1].matched) {
    years = -years;
    months = -months;
    days = -days;
    time = -time;
  }
  // Every duration that parses has its milliseconds.
  (void)to_milliseconds();
}

std::int64_t CalendarDuration::to_milliseconds() const {
  std::int64_t seconds = checked_multiply_add(0, years, SECONDS_PER_YEAR);
  seconds = checked_multiply_add(seconds, months, SECONDS_PER_MONTH);
  seconds = checked_multiply_add(seconds, days, SECONDS_PER_DAY);
  // time / 1000 truncates toward zero before the whole seconds are added. "-P1D" gives -86400000,
  // and "PT0.0009S" has 900 µs and gives 0.
  return checked_multiply_add(time / 1000, seconds, 1000);
}

}  // namespace kx::gateway
