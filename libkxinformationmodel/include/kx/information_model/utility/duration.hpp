#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kx::information_model {

/// The model's time interval: a signed 64-bit count of milliseconds. The greatest count stands
/// for an infinite duration.
class Duration {
public:
  constexpr Duration() noexcept = default;
  constexpr explicit Duration(std::int64_t milliseconds) noexcept : count_(milliseconds) {}
  /// From any standard duration that converts to milliseconds without loss.
  template <typename Rep, typename Period,
            typename = std::enable_if_t<
                std::is_convertible_v<std::chrono::duration<Rep, Period>, std::chrono::milliseconds>>>
  constexpr Duration(std::chrono::duration<Rep, Period> duration) noexcept
      : count_(std::chrono::milliseconds(duration).count()) {}

  constexpr std::int64_t count() const noexcept { return count_; }
  constexpr explicit operator std::chrono::milliseconds() const noexcept {
    return std::chrono::milliseconds(count_);
  }

  /// The infinite duration.
  static constexpr Duration max() noexcept { return Duration(std::numeric_limits<std::int64_t>::max()); }
  static constexpr Duration min() noexcept { return Duration(std::numeric_limits<std::int64_t>::min()); }

  friend constexpr bool operator==(Duration a, Duration b) noexcept { return a.count_ == b.count_; }
  friend constexpr bool operator!=(Duration a, Duration b) noexcept { return a.count_ != b.count_; }
  friend constexpr bool operator<(Duration a, Duration b) noexcept { return a.count_ < b.count_; }
  friend constexpr bool operator<=(Duration a, Duration b) noexcept { return a.count_ <= b.count_; }
  friend constexpr bool operator>(Duration a, Duration b) noexcept { return a.count_ > b.count_; }
  friend constexpr bool operator>=(Duration a, Duration b) noexcept { return a.count_ >= b.count_; }

private:
  std::int64_t count_ = 0;
};

/// count × milliseconds_per_count milliseconds, saturated at the limits of the 64-bit range (a
/// device's minutes or seconds that do not fit become the infinite duration or its negative).
constexpr Duration saturated_duration(std::int64_t count, std::int64_t milliseconds_per_count) noexcept {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t smallest = std::numeric_limits<std::int64_t>::min();
  if (count > largest / milliseconds_per_count) {
    return Duration(largest);
  }
  if (count < smallest / milliseconds_per_count) {
    return Duration(smallest);
  }
  return Duration(count * milliseconds_per_count);
}

/// Seconds as a model duration, saturated.
constexpr Duration saturated_duration(std::chrono::seconds seconds) noexcept {
  return saturated_duration(seconds.count(), 1000);
}

} // namespace kx::information_model
