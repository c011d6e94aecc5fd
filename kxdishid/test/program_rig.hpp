#pragma once

// A broker, a recorder of every message below the topic root and the program under test; or the
// service in the test process on a simulated clock, stepped one poll pass at a time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdishid/discovery_service.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway::test {

inline const std::string ROOT = "com/korvalune/gateway";
inline const std::string MIXERS = ROOT + "/resources/mixer";
inline const std::string SUSPENDED = ROOT + "/resources/mixer/suspended";
inline const std::string STATUS_TOPIC = ROOT + "/system/status";
inline const std::string INFO = ROOT + "/log/live/info/mixer_discovery";
inline const std::string WARNING = ROOT + "/log/live/warning/mixer_discovery";

class ProgramRig {
 public:
  using Message = kx::testsupport::MqttProbe::Message;

  /// Starts the program and waits for its readiness.
  void start(const std::string& program) {
    this->program = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{program},
        kx::testsupport::ChildProcess::Environment{{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify.path()}});
    const auto ready = notify.receive(std::chrono::seconds(20));
    ASSERT_EQ(ready, std::optional<std::string>("READY=1")) << this->program->output();
  }

  void notice(const std::string& payload) { probe.publish(SUSPENDED, payload); }

  /// The resource lists published so far.
  std::vector<nlohmann::json> lists() const {
    std::vector<nlohmann::json> result;
    for (const auto& message : probe.on(MIXERS)) {
      result.push_back(nlohmann::json::parse(message.payload));
    }
    return result;
  }
  /// The message of the first list equal to the given one at or after position from.
  std::optional<Message> wait_for_list(const nlohmann::json& list, std::size_t from = 0,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    std::optional<Message> found;
    kx::testsupport::wait_for(
        [&] {
          const auto messages = probe.on(MIXERS);
          for (std::size_t i = from; i < messages.size(); ++i) {
            if (nlohmann::json::parse(messages[i].payload) == list) {
              found = messages[i];
              return true;
            }
          }
          return false;
        },
        deadline);
    return found;
  }
  /// The log messages of the topic (their "message" members), in order.
  std::vector<std::string> log(const std::string& topic) const {
    std::vector<std::string> result;
    for (const auto& message : probe.on(topic)) {
      result.push_back(nlohmann::json::parse(message.payload).value("message", ""));
    }
    return result;
  }
  /// The first log message of the topic equal to the text.
  std::optional<Message> wait_for_log(const std::string& topic, const std::string& text,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    std::optional<Message> found;
    kx::testsupport::wait_for(
        [&] {
          for (const auto& message : probe.on(topic)) {
            if (nlohmann::json::parse(message.payload).value("message", "") == text) {
              found = message;
              return true;
            }
          }
          return false;
        },
        deadline);
    return found;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> result;
    for (const auto& message : probe.on(STATUS_TOPIC)) {
      result.push_back(nlohmann::json::parse(message.payload).value("status", ""));
    }
    return result;
  }
  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::NotifySocket notify{broker.root() + "/notify"};
  kx::testsupport::MqttProbe probe{broker, {ROOT + "/#"}};
  std::unique_ptr<kx::testsupport::ChildProcess> program;
};

/// The discovery service in this process beside the rig's broker, its poll loop and power cycles
/// on a simulated clock that the test moves one pass at a time. The program's log records also
/// reach the rig's probe; besides, every record is kept with the simulated time it was made at.
/// The program status ends with the service; the end of the test sets it running again for the
/// next test in the process (the process-state listener that every test binary carries).
class ServiceInProcess {
 public:
  using Level = spdlog::level::level_enum;

  ServiceInProcess(ProgramRig& rig, std::unique_ptr<UsbBus> usb) {
    if (!ProgramStatus::get_instance().is_running()) {
      throw std::logic_error("the program status has ended: the service would not run");
    }
    rig.broker.use_as_root();
    const auto logger =
        kx::testsupport::connect_beside(rig.probe, [] { return MqttLogger::create("mixer_discovery"); });
    logger->sinks().push_back(records);
    service = std::make_unique<DiscoveryService>(std::move(usb), clock);
    runner = std::thread([this] {
      service->poll_devices();
      finished = true;
    });
    if (!kx::testsupport::wait_for([&] { return clock->sleeps_begun() > 0; })) {
      ADD_FAILURE() << "the first poll pass does not end";
    }
  }
  ~ServiceInProcess() {
    ProgramStatus::get_instance().end();
    // The loop may be in a pass still: move the clock until it has slept once more and returned.
    kx::testsupport::wait_for([&] {
      clock->advance(POLL_WAKE);
      return finished.load();
    });
    runner.join();
  }
  ServiceInProcess(const ServiceInProcess&) = delete;
  ServiceInProcess& operator=(const ServiceInProcess&) = delete;

  /// Ends the loop's pause of one second and waits until the pass that follows is over. False
  /// (with a failure) when the pause is not one second or the pass does not end.
  bool pass() {
    const auto before = clock->sleeps_begun();
    if (!clock->step(POLL_WAKE) || !kx::testsupport::wait_for([&] { return clock->sleeps_begun() > before; })) {
      ADD_FAILURE() << "the poll loop does not pass";
      return false;
    }
    const auto pause = clock->last_sleep();
    if (pause != POLL_WAKE) {
      ADD_FAILURE() << "the poll loop pauses " << pause.count() << " ns";
      return false;
    }
    return true;
  }
  /// Runs the given number of passes.
  bool passes(int count) {
    for (int i = 0; i < count; ++i) {
      if (!pass()) {
        return false;
      }
    }
    return true;
  }
  /// Runs passes until done() holds after one; false when it does not within the (real) deadline.
  /// The condition should be one that the pass itself makes true (a log record, a hub request),
  /// so that it holds after that very pass; a notice on its way still lets passes go by.
  bool pass_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (!pass()) {
        return false;
      }
      if (done()) {
        return true;
      }
    }
    return false;
  }
  /// The simulated times (milliseconds) of the records of the level with the text, in order.
  std::vector<std::int64_t> log_times(Level level, const std::string& text) const {
    return records->times(level, text);
  }
  bool logged(Level level, const std::string& text) const { return !log_times(level, text).empty(); }

 private:
  static constexpr std::chrono::seconds POLL_WAKE{1};

  // Keeps every record with the simulated time of its making.
  class TimedRecords : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // Holds the clock: the process logger keeps the sink beyond the service.
    explicit TimedRecords(std::shared_ptr<const kx::utils::Clock> clock) : clock(std::move(clock)) {}
    std::vector<std::int64_t> times(Level level, const std::string& text) const {
      std::lock_guard<std::mutex> lock(kept_mutex);
      std::vector<std::int64_t> result;
      for (const auto& record : kept) {
        if (record.level == level && record.text == text) {
          result.push_back(record.at);
        }
      }
      return result;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch());
      std::lock_guard<std::mutex> lock(kept_mutex);
      kept.push_back({message.level, std::string(message.payload.data(), message.payload.size()), at.count()});
    }
    void flush_() override {}

   private:
    struct Record {
      Level level;
      std::string text;
      std::int64_t at;
    };
    std::shared_ptr<const kx::utils::Clock> clock;
    mutable std::mutex kept_mutex;
    std::vector<Record> kept;
  };

  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();
  std::shared_ptr<TimedRecords> records = std::make_shared<TimedRecords>(clock);
  std::unique_ptr<DiscoveryService> service;
  std::atomic<bool> finished{false};
  std::thread runner;
};

}  // namespace kx::gateway::test
