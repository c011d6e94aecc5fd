// The cycler service's ISO-8601 duration texts: refused with std::bad_cast or read; a duration
// that is read has its milliseconds, one sign, and reads back from its canonical text.

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "calendar_duration.hpp"
#include "fuzz_check.hpp"

// Reads the input as a duration, then checks that every field has the sign of a leading '-' and
// that a canonical text rebuilt from the fields reads back to the same milliseconds. A refusal
// arrives as std::bad_cast and is dropped; any other exception escapes.
KX_FUZZ_TARGET(cycler_calendar_duration) {
  using kx::gateway::CalendarDuration;
  const std::string text = kx::fuzz::text_of(data, size);
  try {
    const CalendarDuration duration(text);
    const long long milliseconds = duration.to_milliseconds();
    const bool negative = text[0] == '-';
    kx::fuzz::check(negative ? (duration.years <= 0 && duration.months <= 0 && duration.days <= 0 && duration.time <= 0)
                             : (duration.years >= 0 && duration.months >= 0 && duration.days >= 0 && duration.time >= 0),
                    "one sign");
    // Adding 1000000 before substr(1) pads the remainder to six digits: a time of 2500 gives
    // "0.002500".
    const std::string canonical = std::string(negative ? "-" : "") + "P" + std::to_string(std::llabs(duration.years)) +
                                  "Y" + std::to_string(std::llabs(duration.months)) + "M" +
                                  std::to_string(std::llabs(duration.days)) + "DT" +
                                  std::to_string(std::llabs(duration.time) / 1000000) + "." +
                                  std::to_string(1000000 + std::llabs(duration.time) % 1000000).substr(1) + "S";
    // The canonical text spells out every field, so it can be longer than the input; only a text
    // within MAX_TEXT is read back.
    if (canonical.size() <= CalendarDuration::MAX_TEXT) {
      const CalendarDuration again(canonical);
      kx::fuzz::check(again.to_milliseconds() == milliseconds, "canonical text reads back");
    }
  } catch (const std::bad_cast&) {
  }
  return 0;
}
