#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

// Helpers shared by the logic tests.
namespace kx::information_model::test {

/// Replaces the steady clock for the object's lifetime; the time stands until moved with at().
class FakeSteadyClock {
public:
  FakeSteadyClock() {
    utility::set_steady_clock_for_testing([this] { return now_; });
  }
  ~FakeSteadyClock() { utility::set_steady_clock_for_testing(nullptr); }
  FakeSteadyClock(const FakeSteadyClock&) = delete;
  FakeSteadyClock& operator=(const FakeSteadyClock&) = delete;

  /// Milliseconds after an arbitrary start.
  void at(long long milliseconds) { now_ = START + std::chrono::milliseconds(milliseconds); }

private:
  static constexpr std::chrono::steady_clock::time_point START{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_ = START;
};

/// Counts the notifications of a variable through a listener that runs after the logic's ones.
class NotificationCounter {
public:
  explicit NotificationCounter(Variable& variable) {
    variable.insert_on_changed("~count", [this](const Variable&, const Value&) { ++count_; });
  }
  NotificationCounter(const NotificationCounter&) = delete;
  NotificationCounter& operator=(const NotificationCounter&) = delete;

  int take() {
    const int counted = count_;
    count_ = 0;
    return counted;
  }

private:
  int count_ = 0;
};

} // namespace kx::information_model::test
