#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace kx::information_model::utility {

namespace detail {
/// Set while a test replaced the source of steady_now().
extern std::atomic<bool> steady_clock_replaced;
std::chrono::steady_clock::time_point replaced_steady_now();
} // namespace detail

/// The monotonic time the model's time-based filters read: std::chrono::steady_clock unless a
/// test replaced the source. Inline, as filters read it on every write of a watched variable.
inline std::chrono::steady_clock::time_point steady_now() {
  if (detail::steady_clock_replaced.load(std::memory_order_acquire)) {
    return detail::replaced_steady_now();
  }
  return std::chrono::steady_clock::now();
}

/// Replaces the source of steady_now(); an empty function restores the steady clock. Meant for
/// tests, called while no other thread reads the time.
void set_steady_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> source);

} // namespace kx::information_model::utility
