/*
 * Lets tests replace the source of the steady clock's time. The source is a function-local static.
 * The atomic flag is cleared before the source changes and set afterwards only when the new source
 * is non-empty, so it is true only while a callable source is installed.
 */
#include "kx/information_model/utility/steady_clock.hpp"

#include <utility>

namespace kx::information_model::utility {

namespace {

std::function<std::chrono::steady_clock::time_point()>& replacement() {
  static std::function<std::chrono::steady_clock::time_point()> source;
  return source;
}

} // namespace

namespace detail {

std::atomic<bool> steady_clock_replaced{false};

std::chrono::steady_clock::time_point replaced_steady_now() { return replacement()(); }

} // namespace detail

void set_steady_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> source) {
  detail::steady_clock_replaced.store(false, std::memory_order_release);
  replacement() = std::move(source);
  if (replacement()) {
    detail::steady_clock_replaced.store(true, std::memory_order_release);
  }
}

} // namespace kx::information_model::utility
