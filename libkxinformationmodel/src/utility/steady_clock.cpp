#include "kx/information_model/utility/steady_clock.hpp"

#include <atomic>
#include <utility>

namespace kx::information_model::utility {

namespace {

std::atomic<bool> replaced{false};

std::function<std::chrono::steady_clock::time_point()>& replacement() {
  static std::function<std::chrono::steady_clock::time_point()> source;
  return source;
}

} // namespace

std::chrono::steady_clock::time_point steady_now() {
  if (replaced.load(std::memory_order_acquire)) {
    return replacement()();
  }
  return std::chrono::steady_clock::now();
}

void set_steady_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> source) {
  replaced.store(false, std::memory_order_release);
  replacement() = std::move(source);
  if (replacement()) {
    replaced.store(true, std::memory_order_release);
  }
}

} // namespace kx::information_model::utility
