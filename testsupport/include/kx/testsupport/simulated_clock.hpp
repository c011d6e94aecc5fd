#pragma once

// Header-only: include it only from tests that link kxgateway, whose clock interface it implements.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "kx/gateway/utils/clock.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

/// A clock that moves only when the test advances it. A sleeper or a waiter blocks until the test
/// has advanced the clock past its end; sleepers() counts those blocked, so a test can step a loop
/// one period at a time: wait until it sleeps, advance, and so on.
class SimulatedClock : public kx::utils::Clock {
 public:
  /// Starts at the real system time (so that time texts look current) and an arbitrary steady time.
  SimulatedClock() : steady(std::chrono::hours(1000)), system(std::chrono::system_clock::now()) {}

  SteadyTime steady_now() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return steady;
  }
  SystemTime system_now() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return system;
  }

  void sleep_for(std::chrono::nanoseconds period) override {
    std::unique_lock<std::mutex> lock(mutex);
    const SteadyTime end = steady + period;
    ++started;
    last = period;
    ++blocked;
    const auto wake = ends.insert(end);
    slept.notify_all();
    moved.wait(lock, [&] { return steady >= end; });
    ends.erase(wake);
    --blocked;
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, SteadyTime deadline,
                  const std::function<bool()>& done) override {
    ++blocked;
    // The caller's condition is notified by its own code, not by advance(): look again often.
    while (!done() && steady_now() < deadline) {
      condition.wait_for(lock, std::chrono::milliseconds(2));
    }
    --blocked;
    return done();
  }

  /// Moves both times on and wakes the sleepers whose end has come.
  void advance(std::chrono::nanoseconds period) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      steady += period;
      system += std::chrono::duration_cast<std::chrono::system_clock::duration>(period);
    }
    moved.notify_all();
  }

  /// Moves the system time alone, as setting the date or a time sync does; the steady time and
  /// the sleepers stay.
  void shift_system(std::chrono::nanoseconds period) {
    std::lock_guard<std::mutex> lock(mutex);
    system += std::chrono::duration_cast<std::chrono::system_clock::duration>(period);
  }

  /// Waits (in real time) until a sleep began after the previous step and is blocked, then
  /// advances by the period: steps a loop by exactly one of its sleeps.
  bool step(std::chrono::nanoseconds period, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const bool asleep = wait_for(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return started > stepped && blocked.load() > 0;
        },
        deadline);
    if (!asleep) {
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stepped = started;
    }
    advance(period);
    return true;
  }

  /// Waits (in real time) until a sleep_for is blocked on a time still to come, then advances to
  /// the earliest such end unless it lies after until: runs a loop of sleeps of any lengths as
  /// fast as its own work allows, each of them exactly as long as asked. False when no sleep began
  /// within the deadline or the next end lies after until.
  bool advance_to_next_wake(std::chrono::milliseconds deadline = std::chrono::seconds(10),
                            SteadyTime until = SteadyTime::max()) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      const bool asleep = slept.wait_for(lock, deadline, [&] { return !ends.empty() && *ends.begin() > steady; });
      if (!asleep || *ends.begin() > until) {
        return false;
      }
      const SteadyTime next = *ends.begin();
      system += std::chrono::duration_cast<std::chrono::system_clock::duration>(next - steady);
      steady = next;
    }
    moved.notify_all();
    return true;
  }

  /// The earliest end of the sleep_for calls blocked right now; none while nothing sleeps.
  std::optional<SteadyTime> next_wake() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ends.empty() ? std::nullopt : std::optional<SteadyTime>(*ends.begin());
  }

  /// The sleep_for calls begun so far, and the length asked for by the last of them.
  unsigned long sleeps_begun() const {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  std::chrono::nanoseconds last_sleep() const {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  /// Threads blocked in sleep_for or wait_until right now.
  int sleepers() const { return blocked.load(); }
  /// Waits (in real time) until at least count threads are blocked on this clock.
  bool wait_for_sleepers(int count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    return wait_for([&] { return blocked.load() >= count; }, deadline);
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable moved;
  // Notified when a sleep_for begins.
  std::condition_variable slept;
  std::atomic<int> blocked{0};
  // Sleeps begun, and their number at the last step.
  unsigned long started = 0;
  unsigned long stepped = 0;
  std::chrono::nanoseconds last{0};
  // The ends of the sleep_for calls blocked right now.
  std::multiset<SteadyTime> ends;
  SteadyTime steady;
  SystemTime system;
};

/// Moves a simulated clock on a thread of its own from each sleep to the next, never past the
/// limit it is held at: the sleepers run as fast as their own work allows, each sleep exactly as
/// long as asked. Stops with the object.
class SimulatedClockDriver {
 public:
  using SteadyTime = kx::utils::Clock::SteadyTime;

  explicit SimulatedClockDriver(std::shared_ptr<SimulatedClock> driven) : clock(std::move(driven)) {
    thread = std::thread([this] {
      while (!done.load()) {
        if (!clock->advance_to_next_wake(std::chrono::milliseconds(20), limit.load())) {
          // Held, or nothing asleep: look again shortly.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~SimulatedClockDriver() {
    done = true;
    thread.join();
  }
  SimulatedClockDriver(const SimulatedClockDriver&) = delete;
  SimulatedClockDriver& operator=(const SimulatedClockDriver&) = delete;

  /// The driver advances no sleep that would end after the limit.
  void hold_at(SteadyTime at) { limit = at; }
  void release() { limit = SteadyTime::max(); }
  /// Waits (in real time) until a sleeper is blocked past the limit: held there.
  bool wait_held(SteadyTime at, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    return wait_for(
        [&] {
          const auto next = clock->next_wake();
          return next && *next > at;
        },
        deadline);
  }

 private:
  std::shared_ptr<SimulatedClock> clock;
  std::atomic<SteadyTime> limit{SteadyTime::max()};
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace kx::testsupport
