// The model's ISO-8601 readers: refused with std::invalid_argument or read; what is written reads
// back (time points to the millisecond, durations exactly).

#include <stdexcept>

#include "fuzz_check.hpp"
#include "kx/information_model/utility/iso8601.hpp"

KX_FUZZ_TARGET(model_iso8601) {
  using namespace kx::information_model;
  const std::string text = kx::fuzz::text_of(data, size);
  try {
    const TimePoint time_point = date_time_from_iso8601_string(text);
    const std::string written = to_iso8601_string(time_point);
    kx::fuzz::check(to_iso8601_string(date_time_from_iso8601_string(written)) == written, "date-time reads back");
  } catch (const std::invalid_argument&) {
  }
  try {
    const Duration duration = duration_from_iso8601_string(text);
    kx::fuzz::check(duration_from_iso8601_string(to_iso8601_string(duration)) == duration, "duration reads back");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
