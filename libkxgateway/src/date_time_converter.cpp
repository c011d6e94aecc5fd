/*
 * Measures a device clock's offset from the system clock in milliseconds and shifts device
 * timestamps back by it.
 */
#include "kx/gateway/date_time_converter.hpp"

namespace kx::gateway {

// Example: a device clock 2.5 s ahead gives (2.5 s + 1 s) / 1 ms = 3500.
DateTimeConverter::DateTimeConverter(const TimePoint& device_time)
    : utc_offset(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     device_time - std::chrono::system_clock::now() + std::chrono::seconds(1))
                     .count() /
                 1000000) {}

DateTimeConverter::TimePoint DateTimeConverter::convert(const TimePoint& device_time) const {
  return device_time - std::chrono::milliseconds(utc_offset);
}

std::int64_t DateTimeConverter::get_utc_offset() const { return utc_offset; }

}  // namespace kx::gateway
