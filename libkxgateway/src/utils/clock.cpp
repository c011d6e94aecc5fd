/*
 * Clock::real returns a single RealClock, created on first use and shared by every caller. Its
 * methods use the std::chrono steady and system clocks, nanosleep, and a condition variable's
 * wait_until directly.
 */
#include "kx/gateway/utils/clock.hpp"

#include <cerrno>
#include <ctime>

namespace kx::utils {

namespace {

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

  // Sleeps the full period even when signals arrive: nanosleep writes the time left into
  // remaining, and the loop resumes with it on EINTR. Periods of zero or less return at once. For
  // example, 1.5 s becomes {1, 500000000}.
  void sleep_for(std::chrono::nanoseconds period) override {
    if (period.count() <= 0) {
      return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
    timespec remaining{static_cast<time_t>(seconds.count()), static_cast<long>((period - seconds).count())};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, SteadyTime deadline,
                  const std::function<bool()>& done) override {
    return condition.wait_until(lock, deadline, done);
  }
};

}  // namespace

Clock::~Clock() = default;

std::shared_ptr<Clock> Clock::real() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace kx::utils
