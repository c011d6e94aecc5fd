#pragma once

// A broker, a recorder of every message below the topic root and the program under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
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
  /// The program's times (milliseconds since the epoch, from the records' "timestamp") of the log
  /// messages of the topic equal to the text, in order. Arrival times at the probe carry the
  /// broker's delays; these do not.
  std::vector<std::int64_t> log_times(const std::string& topic, const std::string& text) const {
    std::vector<std::int64_t> result;
    for (const auto& message : probe.on(topic)) {
      const auto record = nlohmann::json::parse(message.payload);
      if (record.value("message", "") != text) {
        continue;
      }
      std::tm utc{};
      int milliseconds = 0;
      const std::string stamp = record.value("timestamp", "");
      if (std::sscanf(stamp.c_str(), "%d-%d-%d %d:%d:%d.%d", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                      &utc.tm_min, &utc.tm_sec, &milliseconds) != 7) {
        ADD_FAILURE() << "no timestamp in " << message.payload;
        continue;
      }
      utc.tm_year -= 1900;
      utc.tm_mon -= 1;
      result.push_back(static_cast<std::int64_t>(::timegm(&utc)) * 1000 + milliseconds);
    }
    return result;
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

}  // namespace kx::gateway::test
