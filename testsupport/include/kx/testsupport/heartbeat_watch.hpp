#pragma once

// Header-only: include it only from tests that link the paho MQTT client library and GoogleTest.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testsupport {

/// A program's heartbeat against real time: the arrival of each record at the probe and the
/// interval it announces. From the watch's start on, no gap between two records (from the last
/// record before the start to the first after it, and from the last one to the end of the run)
/// may exceed the interval that the earlier record announced, which is what the watchdog allows.
/// A run the check could not fail on is refused: it must hold two records and last longer than
/// the interval, so that a held-back heartbeat shows. The run ends now, or at the record that
/// clears the heartbeat (an empty payload) when the program has ended. A record without a whole
/// number for its interval allows no gap.
class HeartbeatWatch {
 public:
  using Clock = std::chrono::steady_clock;
  /// One message on the heartbeat topic as it arrived.
  struct Record {
    Clock::time_point arrival;
    std::string payload;
  };

  HeartbeatWatch(const MqttProbe& probe, std::string topic)
      : probe(probe), topic(std::move(topic)), start(Clock::now()) {}

  /// Waits until the run is long enough for the check (deadline: how long that may take).
  bool wait_long_enough(std::chrono::milliseconds deadline = std::chrono::seconds(60)) const {
    return wait_for([&] { return observe(records(), start, Clock::now()).long_enough(); }, deadline);
  }

  /// Every gap within its announced interval, over a run long enough to show a stall.
  ::testing::AssertionResult kept() const { return check(records(), start, Clock::now()); }

  /// The check over the records of the topic in arrival order, for a watch begun at start; the
  /// run ends at now, or at a record that clears the heartbeat.
  static ::testing::AssertionResult check(const std::vector<Record>& records, Clock::time_point start,
                                          Clock::time_point now) {
    const Run run = observe(records, start, now);
    if (run.beats.size() < 2) {
      return ::testing::AssertionFailure() << run.beats.size() << " heartbeats since the watch began";
    }
    if (!run.long_enough()) {
      return ::testing::AssertionFailure() << "a run of " << ms(run.end - start)
                                           << " ms cannot show a gap of the announced interval of "
                                           << run.longest_interval().count() << " ms";
    }
    Clock::time_point previous = run.before ? run.before->arrival : start;
    std::chrono::milliseconds allowed = run.before ? run.before->interval : run.beats.front().interval;
    for (std::size_t i = 0; i <= run.beats.size(); ++i) {
      const bool last = i == run.beats.size();
      const Clock::time_point next = last ? run.end : run.beats[i].arrival;
      if (next - previous > allowed) {
        return ::testing::AssertionFailure()
               << "a gap of " << ms(next - previous) << " ms (from " << ms(previous - start) << " ms to "
               << ms(next - start) << " ms of the watched run) " << (last ? "after heartbeat " : "before heartbeat ")
               << (last ? i : i + 1) << " of " << run.beats.size() << ", against the announced interval of "
               << allowed.count() << " ms";
      }
      if (!last) {
        previous = next;
        allowed = run.beats[i].interval;
      }
    }
    return ::testing::AssertionSuccess();
  }

 private:
  struct Beat {
    Clock::time_point arrival;
    std::chrono::milliseconds interval;
  };
  struct Run {
    std::optional<Beat> before;
    std::vector<Beat> beats;
    Clock::time_point start;
    Clock::time_point end;

    std::chrono::milliseconds longest_interval() const {
      std::chrono::milliseconds longest = before ? before->interval : std::chrono::milliseconds(0);
      for (const Beat& beat : beats) longest = std::max(longest, beat.interval);
      return longest;
    }
    bool long_enough() const { return beats.size() >= 2 && end - start > longest_interval(); }
  };

  static std::int64_t ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  }

  static Run observe(const std::vector<Record>& records, Clock::time_point start, Clock::time_point now) {
    Run run;
    run.start = start;
    run.end = now;
    for (const Record& record : records) {
      if (record.payload.empty()) {
        // Cleared: the program has ended.
        if (record.arrival >= start) {
          run.end = record.arrival;
          break;
        }
        continue;
      }
      const auto fields = nlohmann::json::parse(record.payload, nullptr, false);
      const auto announced = fields.is_object() ? fields.value("interval", nlohmann::json()) : nlohmann::json();
      const Beat beat{record.arrival,
                      std::chrono::milliseconds(announced.is_number_integer() ? announced.get<std::int64_t>() : 0)};
      if (record.arrival < start) {
        run.before = beat;
      } else {
        run.beats.push_back(beat);
      }
    }
    return run;
  }

  std::vector<Record> records() const {
    std::vector<Record> found;
    for (const auto& message : probe.on(topic)) found.push_back({message.arrival, message.payload});
    return found;
  }

  const MqttProbe& probe;
  std::string topic;
  Clock::time_point start;
};

}  // namespace kx::testsupport
