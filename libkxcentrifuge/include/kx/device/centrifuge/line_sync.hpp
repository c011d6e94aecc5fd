#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace kx::device::centrifuge {

/// Whether a line is in step with its device. After an exchange that timed out or met a reply
/// that was not its own, the reply it waited for may still arrive, up to the late window after
/// the failure; until then a reply counts only when the line stays quiet after it, so that a late
/// reply followed by the real one (or the real one followed by a late one) is never taken.
class LineSync {
 public:
  using Clock = std::chrono::steady_clock;

  LineSync(std::chrono::milliseconds late_window, std::chrono::milliseconds quiet_gap)
      : late_window(late_window), quiet_gap(quiet_gap) {}

  void lost_step() { out_of_step_until = Clock::now() + late_window; }
  bool in_step() const { return Clock::now() >= out_of_step_until; }

  /// True when no byte is waiting on fd after a complete reply; while out of step it also waits
  /// the quiet gap for one.
  bool quiet_after_reply(int fd) const {
    const int wait = in_step() ? 0 : static_cast<int>(quiet_gap.count());
    pollfd ready{fd, POLLIN, 0};
    int polled = 0;
    do {
      polled = ::poll(&ready, 1, wait);
    } while (polled < 0 && errno == EINTR);
    return polled == 0;
  }

 private:
  std::chrono::milliseconds late_window;
  std::chrono::milliseconds quiet_gap;
  Clock::time_point out_of_step_until{};
};

}  // namespace kx::device::centrifuge
