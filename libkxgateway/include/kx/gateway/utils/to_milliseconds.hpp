#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kx::gateway {

/// Whole milliseconds of a duration, truncated toward zero; positive infinity gives the greatest
/// signed 64-bit count.
std::int64_t to_milliseconds(const boost::posix_time::time_duration& duration);

}  // namespace kx::gateway
