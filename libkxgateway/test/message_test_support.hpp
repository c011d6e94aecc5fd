#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::testing {

/// Runs a program with an argument vector (no shell) and returns its standard output.
inline std::string run_program(const std::vector<std::string>& arguments) {
  try {
    return utils::get_process_output(arguments).second;
  } catch (const std::exception&) {
    return {};
  }
}

/// A real broker, the process logger and connection on it, and a recorder of the log records the
/// process publishes at one level (error by default).
class MessageBrokerTest : public ::testing::Test {
 protected:
  MessageBrokerTest() {
    broker.use_as_root();
    logger = gateway::MqttLogger::create("messages_test");
    connection = &gateway::Connection::get_instance("", broker.settings_file());
  }

  void SetUp() override { record_level("error"); }

  /// Starts recording the records of the level (its topic level name: "error", "debug", …).
  void record_level(const std::string& level) {
    recorded_level = level;
    ASSERT_TRUE(connection->add_subscription(
        "com/korvalune/gateway/log/live/" + level + "/messages_test",
        [this](const std::string&, const nlohmann::json& record) {
          std::lock_guard<std::mutex> lock(mutex);
          records.push_back(record.value("message", std::string("<no message>")));
        }));
  }

  /// The messages of the records logged since the last call, in order. A marker record at the
  /// recorded level is logged and awaited first, so every earlier record has arrived.
  std::vector<std::string> take_records() {
    const std::string marker = "marker " + std::to_string(++markers);
    logger->log(spdlog::level::from_str(recorded_level), marker);
    std::vector<std::string> taken;
    const bool arrived = kx::testsupport::wait_for([&] {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i] == marker) {
          taken.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(i));
          records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(arrived) << "marker record did not arrive";
    return taken;
  }

  /// Publishes a raw payload text with mosquitto_pub (QoS 2), optionally retained.
  void publish_text(const std::string& topic, const std::string& payload, bool retained = false) {
    std::vector<std::string> arguments{"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                       "-q", "2", "-t", topic, "-m", payload};
    if (retained) {
      arguments.emplace_back("-r");
    }
    run_program(arguments);
  }

  /// The retained message of the topic as the broker sends it to a new subscriber:
  /// "<retained flag> <payload>", or empty when there is none. The broker sends a retained
  /// message right at the subscription, before any later message, so the subscriber also takes a
  /// marker topic that is published on (not retained) until it ends: the marker ends it with
  /// nothing printed exactly when there is no retained message, without a quiet period.
  std::string retained_text(const std::string& topic) {
    const std::string marker = "kxtest/retained_text_marker";
    testsupport::ChildProcess subscriber({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                                          "-q", "2", "--retained-only", "-t", topic, "-t", marker, "-F", "%r %p",
                                          "-C", "1", "-W", "10"});
    while (!subscriber.wait(std::chrono::milliseconds(20))) {
      connection->publish(marker, nlohmann::json::object());
    }
    return subscriber.output();
  }

  testsupport::MosquittoBroker broker;
  std::shared_ptr<spdlog::logger> logger;
  gateway::Connection* connection = nullptr;

 private:
  std::string recorded_level;
  std::mutex mutex;
  std::vector<std::string> records;
  int markers = 0;
};

/// One error record expected: its message has to begin with the prefix.
inline void expect_one_record(const std::vector<std::string>& records, const std::string& prefix) {
  ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0].substr(0, prefix.size()), prefix) << records[0];
}

// Writes the message, reads the expected payload back and checks both topics.
template <typename Message>
void expect_round_trip(const Message& message, const nlohmann::json& expected, const std::string& topic) {
  SCOPED_TRACE(expected.dump());
  EXPECT_EQ(message.to_json(), expected);
  const auto read = Message::from_json(expected);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->to_json(), expected);
  EXPECT_EQ(*read, message);
  EXPECT_EQ(Message::get_static_topic(), topic);
  EXPECT_EQ(message.get_topic(), topic);
  EXPECT_EQ(read->get_topic(), topic);
}

}  // namespace kx::testing
