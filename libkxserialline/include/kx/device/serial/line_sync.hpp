#pragma once

#include <poll.h>

#include <algorithm>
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

/// The one rule by which a device line pairs a reply with its request. Frames and telegrams carry
/// no request id, so a reply is known as the line's own only while the line is *in step*: no
/// exchange failed since it was opened, or every reply a failed exchange provoked has been seen.
/// Otherwise the line is *in doubt*: a device may still answer a request of an earlier process,
/// connection or exchange.
///
/// - In step a complete, valid frame is taken at once: no window, no extra wait. (A foreign frame
///   is taken too: the price of a healthy line that pays nothing.)
/// - In doubt, bytes found waiting before a request are drained as late (`drained`), never failing
///   the exchange for them, and a frame counts only when the line stays quiet for the window after
///   it (`quiet_wanted`, `quiet_after_reply`); bytes behind it drop the exchange.
///
/// A line is in doubt from its opening and after every failed exchange. It is back in step when
/// an exchange took its reply after the late bytes of every failure since the line was in step
/// were drained, or when the doubt bound has passed since the last opening or failure: the bound
/// covers the latest reply the family's devices send. The doubt is the line object's and lasts
/// across passes and reopenings.
class LineSync {
 public:
  using Clock = std::chrono::steady_clock;

  /// In doubt from now: the line is being opened.
  LineSync(std::chrono::milliseconds doubt_bound, std::chrono::milliseconds window)
      : doubt_bound(doubt_bound), window(window) {
    opened();
  }

  /// The line was (re)opened: a device may still answer a request of an earlier opener. A reopening
  /// after a failure looks out for that failure's late reply, not for one more.
  void opened() {
    if (in_step()) outstanding = 0;
    outstanding = std::max(outstanding, 1);
    doubt_until = Clock::now() + doubt_bound;
  }
  /// An exchange failed (time-out, malformed, cut or foreign reply, bytes where none were due):
  /// the reply it provoked may still come.
  void failed() { doubt(); }
  /// Bytes that no request of this line's exchange was waiting for were read and dropped: the late
  /// reply of one failure seen.
  void drained() {
    if (outstanding > 0) --outstanding;
  }
  /// Bytes no exchange was waiting for (found before a request, or a foreign frame) were drained.
  /// In doubt they are one late reply seen; in step they were due to no request (the reply taken
  /// last may have been foreign), so the line is in doubt from now with that late reply seen.
  void stray_drained() {
    if (in_step()) failed();
    drained();
  }
  /// An exchange took its reply (while in doubt, after the window's quiet). With no late reply
  /// outstanding the line is in step again.
  void took_reply() {
    if (outstanding == 0) doubt_until = Clock::time_point{};
  }

  bool in_step() const { return Clock::now() >= doubt_until; }
  bool in_doubt() const { return !in_step(); }

  /// The quiet a complete reply must be followed by: the window in doubt, else nothing.
  std::chrono::milliseconds quiet_wanted() const {
    return in_step() ? std::chrono::milliseconds(0) : window;
  }
  /// True when no byte is waiting on fd after a complete reply; in doubt it also waits the window
  /// for one.
  bool quiet_after_reply(int fd) const { return quiet_for(fd, quiet_wanted()); }

  std::chrono::milliseconds bound() const { return doubt_bound; }
  std::chrono::milliseconds quiet_window() const { return window; }

 private:
  /// Late replies looked out for: a line with more failures behind it than this is in doubt until
  /// the bound passes or these many late replies were seen.
  static constexpr int max_outstanding = 8;

  void doubt() {
    if (in_step()) outstanding = 0;
    outstanding = std::min(outstanding + 1, max_outstanding);
    doubt_until = Clock::now() + doubt_bound;
  }

  std::chrono::milliseconds doubt_bound;
  std::chrono::milliseconds window;
  Clock::time_point doubt_until{};
  int outstanding = 0;
};

}  // namespace kx::device::serial
