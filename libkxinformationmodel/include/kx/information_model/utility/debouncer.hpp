#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "kx/information_model/pattern/detail/value_traits.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::utility {

/// Settle filter: reports a value once it has stayed the same for the settle time and differs
/// from the value reported last. It has no timer: it decides only when fed, reading the time
/// through steady_now(). No lock; its owner feeds it from one thread.
template <class T = Value>
class Debouncer {
public:
  /// Receives the value reported before (empty before the first report) and the settled value.
  using Callback = std::function<void(const std::optional<T>& reported, const T& settled)>;

  Debouncer(Callback callback, std::chrono::milliseconds settle_time)
      : callback_(std::move(callback)), settle_time_(settle_time) {}
  Debouncer(const Debouncer&) = default;
  Debouncer(Debouncer&&) = default;
  // Values of different types cannot be assigned to one another, so the held values are
  // rebuilt rather than assigned.
  Debouncer& operator=(const Debouncer& other) {
    if (this != &other) {
      callback_ = other.callback_;
      settle_time_ = other.settle_time_;
      rebuild(reported_, other.reported_);
      rebuild(candidate_, other.candidate_);
      since_ = other.since_;
    }
    return *this;
  }
  Debouncer& operator=(Debouncer&& other) { return *this = static_cast<const Debouncer&>(other); }

  /// Feeds one value. A value equal to the reported one changes nothing (a pending candidate
  /// keeps its start). A new value starts its settling time; a candidate that has settled is
  /// reported (std::bad_function_call for an empty callback; a throwing callback leaves the
  /// reported value as it was).
  void update(const T& value) {
    if (reported_ && equal(*reported_, value)) {
      return;
    }
    // The time is read only when a candidate needs it.
    const std::chrono::steady_clock::time_point now = steady_now();
    if (!candidate_ || !equal(*candidate_, value)) {
      candidate_.emplace(value);
      since_ = now;
    }
    if (!settled(now)) {
      return;
    }
    callback_(reported_, *candidate_);
    rebuild(reported_, candidate_);
  }

  /// Drops the candidate; the reported value and the settle time stay.
  void clear_candidate() noexcept { candidate_.reset(); }
  void discard_candidate() noexcept { clear_candidate(); }

private:
  static void rebuild(std::optional<T>& target, const std::optional<T>& source) {
    if (source) {
      target.emplace(*source);
    } else {
      target.reset();
    }
  }

  static bool equal(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, Value>) {
      return pattern::detail::values_equal(a, b);
    } else {
      return a == b;
    }
  }

  // Compared in nanoseconds; a settle time beyond the 64-bit nanosecond range never settles.
  bool settled(std::chrono::steady_clock::time_point now) const {
    constexpr std::int64_t NANOSECONDS_PER_MILLISECOND = 1000000;
    const std::int64_t settle = settle_time_.count();
    if (settle > std::numeric_limits<std::int64_t>::max() / NANOSECONDS_PER_MILLISECOND ||
        settle < std::numeric_limits<std::int64_t>::min() / NANOSECONDS_PER_MILLISECOND) {
      return false;
    }
    const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_).count();
    return elapsed >= settle * NANOSECONDS_PER_MILLISECOND;
  }

  Callback callback_;
  std::chrono::milliseconds settle_time_;
  std::optional<T> reported_;
  std::optional<T> candidate_;
  std::chrono::steady_clock::time_point since_{};
};

} // namespace kx::information_model::utility
