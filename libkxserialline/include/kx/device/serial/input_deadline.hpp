#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>

namespace kx::device::serial {

/// How the calling thread has left the CPU so far, as the kernel counts it.
struct ThreadSwitches {
  /// Times it slept (gave up the CPU) and times it was preempted; -1 when not read.
  long slept = -1;
  long preempted = -1;
  /// Times it came onto a CPU, and its wait on run queues (runnable, not running, ns); -1 where
  /// the kernel keeps no such count (/proc/thread-self/schedstat missing) or when not read.
  long long arrivals = -1;
  long long run_queue_ns = -1;

  /// slept and preempted (getrusage of the thread).
  void read_switches() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return;
    slept = usage.ru_nvcsw;
    preempted = usage.ru_nivcsw;
  }

  /// arrivals and run_queue_ns, from a descriptor of the thread's own schedstat kept open.
  void read_run_queue() {
    const int fd = schedstat();
    if (fd < 0) return;
    char text[96];
    ssize_t n = -1;
    do {
      n = ::pread(fd, text, sizeof text, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;
    // "<ns on a CPU> <ns on a run queue> <arrivals on a CPU>"
    const char* const end = text + n;
    unsigned long long fields[3] = {};
    const char* at = text;
    for (auto& field : fields) {
      while (at < end && *at == ' ') ++at;
      const auto [next, error] = std::from_chars(at, end, field);
      if (error != std::errc()) return;
      at = next;
    }
    run_queue_ns = static_cast<long long>(fields[1]);
    arrivals = static_cast<long long>(fields[2]);
  }

 private:
  /// The calling thread's schedstat, opened on first use; a child process forked by the thread
  /// opens its own.
  static int schedstat(bool forked = false) {
    struct Stats {
      int fd = -1;
      bool opened = false;
      ~Stats() {
        if (fd >= 0) ::close(fd);
      }
    };
    thread_local Stats stats;
    static const bool watched = ::pthread_atfork(nullptr, nullptr, [] { schedstat(true); }) == 0;
    (void)watched;
    if (forked) {
      if (stats.fd >= 0) ::close(stats.fd);
      stats.fd = -1;
      stats.opened = false;
      return -1;
    }
    if (!stats.opened) {
      stats.fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
      stats.opened = true;
    }
    return stats.fd;
  }
};

/// One read's deadline for input on a descriptor (a terminal's or a socket's), and whether input
/// found after the deadline came by it.
///
/// A thread often runs later than its input came: woken by it in time, it waited for a CPU, or
/// it reached the line late. The kernel keeps no arrival time for a terminal's bytes, so input
/// the thread finds only after its deadline is judged by how the thread left the CPU since the
/// deadline was set (the counts of ThreadSwitches). Input found:
///   - before the deadline: taken;
///   - past it, by a thread that did not leave the CPU since the deadline was set, or since its
///     wait began before the deadline: it was there by the deadline, give or take the few
///     microseconds the thread ran past it; taken;
///   - past it, by a wait that began before the deadline and slept once, its thread not
///     preempted since the deadline was set: the wait was woken at the latest at its return less
///     the run-queue wait since it began. Before the deadline the wake was the input's (the
///     wait's own timer runs out at the deadline): taken, together with what came behind it
///     while the thread waited for a CPU (bytes keep no boundary between them);
///   - otherwise: taken is nothing, a time-out. So for a thread preempted around its wait (the
///     run-queue wait cannot be split into before and after the sleep: the input may have come
///     while it was held up just before it began to sleep), a wait woken more than once, a
///     thread that reached the line past its deadline having left the CPU since it was set, and
///     a kernel that keeps no run-queue count.
/// One corner remains: a wait woken before the deadline by something other than its input (a
/// signal, a stop and continue), then kept from a CPU past the deadline, takes what came
/// meanwhile.
///
/// The cost: the switch counts when the deadline is set, the run-queue count before each wait
/// that blocks, both again only when input is found past the deadline.
class InputDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Input {
    /// Input (or a hang-up or error of the descriptor, which its read then meets) that came by
    /// the deadline.
    ready,
    /// None came by the deadline.
    timed_out,
    /// The wait itself failed; errno says why.
    failed,
  };

  /// A deadline within the duration from now (none left for a duration of zero or less).
  explicit InputDeadline(Clock::duration within) {
    since.read_switches();
    set_at = Clock::now();
    end = set_at + std::max(within, Clock::duration::zero());
  }
  /// A deadline set earlier: the thread is followed from now, so input found past the deadline
  /// is taken only when this object was made before it or a wait began before it.
  explicit InputDeadline(Clock::time_point deadline) : end(deadline) {
    since.read_switches();
    set_at = Clock::now();
  }

  Clock::time_point deadline() const { return end; }

  /// Waits until fd has input or the deadline passed.
  Input wait(int fd) {
    while (true) {
      // Counts, then the clock, then the wait: a switch in between shows in the counts.
      ThreadSwitches before;
      if (Clock::now() < end) before.read_run_queue();
      const auto start = Clock::now();
      const bool blocking = start < end;
      const auto left = blocking ? end - start : Clock::duration::zero();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
      pollfd watched{fd, POLLIN, 0};
      const int ready = ::ppoll(&watched, 1, &timeout, nullptr);
      const auto back = Clock::now();
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Input::failed;
      }
      if (ready == 0) {
        if (back >= end) return Input::timed_out;
        continue;
      }
      if (back < end || came_by_deadline(blocking ? &before : nullptr, back)) return Input::ready;
      return Input::timed_out;
    }
  }

 private:
  /// Input found at back, past the deadline, after a wait that began before the deadline with the
  /// counts before (or without such a wait).
  bool came_by_deadline(const ThreadSwitches* before, Clock::time_point back) const {
    if (since.slept < 0) return false;
    ThreadSwitches now;
    now.read_switches();
    now.read_run_queue();
    if (now.preempted != since.preempted) return false;
    if (set_at <= end && now.slept == since.slept) return true;
    if (before == nullptr || before->arrivals < 0 || now.arrivals < 0) return false;
    if (now.arrivals == before->arrivals) return true;
    if (now.arrivals != before->arrivals + 1) return false;
    const auto queued = std::chrono::nanoseconds(now.run_queue_ns - before->run_queue_ns);
    return back - std::chrono::duration_cast<Clock::duration>(queued) < end;
  }

  ThreadSwitches since;
  Clock::time_point set_at;
  Clock::time_point end;
};

}  // namespace kx::device::serial
