/*
 * Checks that update_status sends its status text as a non-retained message on the system status
 * topic, against a private broker used as the settings root. The first update_status call creates
 * the process connection, so the later get_instance call only returns that same object. The test
 * then subscribes through that connection and collects the arrivals in a vector that the callback
 * and the counting lambda touch only under the mutex.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::gateway {
namespace {

TEST(UpdateStatusTest, PublishesTheStatusTextOnTheSystemStatusTopic) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();

  // The first user of the connection: it is created with an empty id.
  ASSERT_TRUE(update_status(STATUS::ready));
  // update_status has already created the connection, so these arguments do not shape it.
  Connection& connection = Connection::get_instance("ignored", system_path(MQTT_CONFIG_PATH));
  EXPECT_EQ(connection.get_id(), "");
  // With an empty id, the broker logs the client as an underscore followed by this process's id.
  EXPECT_TRUE(kx::testsupport::wait_for(
      [&] { return broker.log().find(" as _" + std::to_string(::getpid()) + " (") != std::string::npos; }))
      << broker.log();
  // Not retained: once the broker has it, a new subscription finds no retained message.
  ASSERT_TRUE(connection.flush());
  EXPECT_FALSE(connection.get_retained_message_option(std::string(TOPIC_SYSTEM_STATUS), 0.5).has_value());

  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> received;
  ASSERT_TRUE(connection.add_subscription(std::string(TOPIC_SYSTEM_STATUS),
                                          [&](const std::string& topic, const nlohmann::json& payload) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            received.emplace_back(topic, payload);
                                          }));
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  };

  EXPECT_TRUE(update_status(STATUS::software_update_in_progress));
  // The second payload is expected to be "error", so the capitalised text "Ready" is not read as
  // the ready status.
  EXPECT_TRUE(update_status(str_to_status("Ready")));
  ASSERT_TRUE(kx::testsupport::wait_for([&] { return count() == 2; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(received[0].first, "com/korvalune/gateway/system/status");
  EXPECT_EQ(received[0].second, nlohmann::json({{"status", "software_update_in_progress"}}));
  EXPECT_EQ(received[1].second, nlohmann::json({{"status", "error"}}));
}

}  // namespace
}  // namespace kx::gateway
