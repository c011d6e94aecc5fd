#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace kx::device::serial {

/// True when no byte is waiting on fd and none arrives within wait (0: only what waits now).
inline bool quiet_for(int fd, std::chrono::milliseconds wait) {
  pollfd ready{fd, POLLIN, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  } while (polled < 0 && errno == EINTR);
  return polled == 0;
}

/// Whether a line is in step with its device. After an exchange that timed out or met a reply
/// that was not its own, the reply it waited for may still arrive, up to the late window after
/// the failure; until then a reply counts only when the line stays quiet after it, so that a late
/// reply followed by the real one (or the real one followed by a late one) is never taken.
class LineSync {
 public:
  using Clock = std::chrono::steady_clock;

  LineSync(std::chrono::milliseconds late_window, std::chrono::milliseconds quiet_gap)
      : late_window(late_window), quiet_gap(quiet_gap) {}

  /// An exchange failed: out of step for the late window from now.
  void lost_step() { out_of_step_until = Clock::now() + late_window; }
  bool in_step() const { return Clock::now() >= out_of_step_until; }

  /// How long the line must stay quiet after a complete reply: the quiet gap while out of step,
  /// else nothing.
  std::chrono::milliseconds quiet_wanted() const {
    return in_step() ? std::chrono::milliseconds(0) : quiet_gap;
  }

  /// True when no byte is waiting on fd after a complete reply; while out of step it also waits
  /// the quiet gap for one.
  bool quiet_after_reply(int fd) const { return quiet_for(fd, quiet_wanted()); }

 private:
  std::chrono::milliseconds late_window;
  std::chrono::milliseconds quiet_gap;
  Clock::time_point out_of_step_until{};
};

}  // namespace kx::device::serial
