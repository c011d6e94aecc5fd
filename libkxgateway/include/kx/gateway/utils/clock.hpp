#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kx::utils {

/// Steady time, system time and waiting, read through one object so that a test can run a loop
/// or a time-out on simulated time. Clock::real() is the process's clocks.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock();

  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  /// Returns after the period has passed on this clock (at once for a period that is not positive).
  virtual void sleep_for(std::chrono::nanoseconds period) = 0;
  /// Waits on the condition, whose mutex the lock holds, until done() holds or this clock passes
  /// the deadline; returns done().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                          SteadyTime deadline, const std::function<bool()>& done) = 0;

  /// The steady and system clocks of the process, sleeping through nanosleep.
  static std::shared_ptr<Clock> real();
};

}  // namespace kx::utils
