#pragma once

#include <chrono>
#include <cstdint>

namespace kx::gateway {

/// Converts time points read from a device's own clock to the system clock, with the offset taken
/// once at construction.
class DateTimeConverter {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  /// device_time: the device clock read at this moment. The offset is the device clock's lead over
  /// the system clock plus one second, in whole milliseconds truncated toward zero.
  explicit DateTimeConverter(const TimePoint& device_time);
  virtual ~DateTimeConverter() = default;

  /// The system-clock time point of a device time: device_time - offset.
  TimePoint convert(const TimePoint& device_time) const;
  /// The offset in milliseconds.
  std::int64_t get_utc_offset() const;

 private:
  std::int64_t utc_offset;
};

}  // namespace kx::gateway
