/*
 * Converts a Boost duration to whole milliseconds, truncating toward zero, with positive infinity
 * mapped to the largest int64.
 */
#include "kx/gateway/utils/to_milliseconds.hpp"

#include <limits>

namespace kx::gateway {

std::int64_t to_milliseconds(const boost::posix_time::time_duration& duration) {
  if (duration.is_pos_infinity()) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return duration.ticks() / (boost::posix_time::time_duration::ticks_per_second() / 1000);
}

}  // namespace kx::gateway
