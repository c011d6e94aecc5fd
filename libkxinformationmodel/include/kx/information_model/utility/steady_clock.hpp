#pragma once

#include <chrono>
#include <functional>

namespace kx::information_model::utility {

/// The monotonic time the model's time-based filters read: std::chrono::steady_clock unless a
/// test replaced the source.
std::chrono::steady_clock::time_point steady_now();

/// Replaces the source of steady_now(); an empty function restores the steady clock. Meant for
/// tests, called while no other thread reads the time.
void set_steady_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> source);

} // namespace kx::information_model::utility
