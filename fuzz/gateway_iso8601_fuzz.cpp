// The runtime library's ISO-8601 readers: refused or read; written time points read back.

#include <stdexcept>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/iso8601.hpp"

KX_FUZZ_TARGET(gateway_iso8601) {
  using namespace kx::utils;
  const std::string text = kx::fuzz::text_of(data, size);
  // Only the written text must stay the same through a second read and write; the input may be in
  // another form, so it is never compared with what is written.
  if (const auto time_point = opt_time_point_from_iso8601_string(text)) {
    const std::string written = to_iso8601_string(*time_point);
    const auto again = opt_time_point_from_iso8601_string(written);
    kx::fuzz::check(again.has_value(), "written time point reads back");
    kx::fuzz::check(to_iso8601_string(*again) == written, "written time point is stable");
  }
  // A duration is checked only to read back again, unlike a time point, whose written text must
  // also stay the same.
  if (const auto duration = opt_duration_from_iso8601_string(text)) {
    const std::string written = to_iso8601_string(*duration);
    kx::fuzz::check(opt_duration_from_iso8601_string(written).has_value(), "written duration reads back");
  }
  return 0;
}
