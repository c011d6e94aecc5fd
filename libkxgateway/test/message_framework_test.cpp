/*
 * Tests the gateway message classes against a real broker: equality, publishing retained and
 * plain, clearing, the fetch and receive helpers, and how callbacks parse payload texts sent by
 * other programs. The MessageBrokerTest fixture supplies the broker, the process logger, the
 * shared connection and a recorder of the logger's published records. Its take_records logs a
 * marker and waits for it, so each check sees exactly the records logged since the previous call.
 * Retained state is read back through mosquitto_sub via retained_text, independent of the classes
 * under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/sink.h>

#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/messages/io/button_event.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/settings/password.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/testsupport/wait.hpp"
#include "message_test_support.hpp"

namespace {

namespace messages = kx::gateway::messages;
using messages::cloud::ConnectionState;
using messages::cloud::Environment;
using messages::cloud::RegistrationState;
using messages::cloud::TenantId;
using messages::io::ButtonEvent;
using messages::settings::General;
using messages::settings::Password;
using messages::system::Info;
using messages::usb::Devices;
using messages::usb::DevicesRo;
using nlohmann::json;

// Equality follows the payload fields, not the topic: a letter's case, the user name or the
// optional second field of Info each make messages unequal. A setter changes what is compared, so
// a SINGLE event set to DOUBLE equals a DOUBLE one.
TEST(MessageEqualityTest, EqualPayloadsAndRetentionMakeEqualMessages) {
  EXPECT_EQ(ConnectionState(true), ConnectionState(true));
  EXPECT_NE(ConnectionState(true), ConnectionState(false));
  EXPECT_EQ(Environment("a"), Environment("a"));
  EXPECT_NE(Environment("a"), Environment("A"));
  EXPECT_EQ(Password("kx_user", "h"), Password("kx_user", "h"));
  EXPECT_NE(Password("kx_user", "h"), Password("other", "h"));
  EXPECT_EQ(Info("m", "s", "v", "e", std::nullopt), Info("m", "s", "v", "e", std::nullopt));
  EXPECT_NE(Info("m", "s", "v", "e", std::nullopt), Info("m", "s", "v", "e", std::string("w")));
  // The topic is not compared: the same list on two request topics is the same message.
  EXPECT_EQ(Devices("a/1", {{"/dev/sda1", "/m", "1"}}), Devices("b/2", {{"/dev/sda1", "/m", "1"}}));
  EXPECT_NE(Devices("a/1", {{"/dev/sda1", "/m", "1"}}), Devices("a/1", {{"/dev/sda1", "/m", "2"}}));
  ButtonEvent changed(ButtonEvent::SINGLE);
  changed.set_event(ButtonEvent::DOUBLE);
  EXPECT_EQ(changed, ButtonEvent(ButtonEvent::DOUBLE));
}

class RetainedMessageTest : public kx::testing::MessageBrokerTest {
 protected:
  // Publishes retained and checks what a new subscriber and the fetch helper get; then clears the
  // topic and checks that neither gets anything any more.
  template <typename Message>
  void expect_retained_then_cleared(const Message& message) {
    // The helper runs many times per test, so the topic labels which message a failure came from.
    SCOPED_TRACE(message.get_topic());
    ASSERT_TRUE(message.publish());
    // The flush makes the publish reach the broker before the separate mosquitto_sub process asks
    // it for the retained message.
    ASSERT_TRUE(connection->flush());
    // mosquitto_sub prints "%r %p": the retained flag 1, a space and the compact payload. The
    // payload ends in its own line feed, and mosquitto_sub adds one more.
    EXPECT_EQ(retained_text(message.get_topic()), "1 " + message.to_json().dump() + "\n\n");
    const auto fetched = messages::fetch_retained<Message>();
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(*fetched, message);
    // Without a topic, receive_retained reads the class's topic, so it must give the same result
    // as fetch_retained.
    EXPECT_EQ(messages::receive_retained<Message>(), fetched);

    ASSERT_TRUE(message.clear_retained());
    ASSERT_TRUE(connection->flush());
    // After clearing, mosquitto_sub ends on the marker topic with nothing printed, so the text is
    // empty.
    EXPECT_EQ(retained_text(message.get_topic()), "");
    EXPECT_FALSE(messages::fetch_retained<Message>().has_value());
  }
};

TEST_F(RetainedMessageTest, RetainedMessagesArePublishedRetainedAndCleared) {
  expect_retained_then_cleared(ConnectionState(true));
  expect_retained_then_cleared(Environment("prod"));
  expect_retained_then_cleared(RegistrationState(false));
  expect_retained_then_cleared(TenantId("tenant-1"));
  expect_retained_then_cleared(ButtonEvent(ButtonEvent::BOOT_PRESS));
  expect_retained_then_cleared(General("Lab box"));
  expect_retained_then_cleared(Info("Solvanta box 2", "SN-1", "1.2.3.4", "aa:bb:cc:dd:ee:ff", std::nullopt));
  expect_retained_then_cleared(Info("Solvanta box 2", "SN-1", "1.2.3.4", "aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"));
  expect_retained_then_cleared(DevicesRo({{"/dev/sdb1", "/mnt/usb", "1-1.2"}, {"/dev/sda1", "/mnt/x", "1-1.3"}}));
  // The empty list is sent as the empty object, which reads back as the empty list.
  expect_retained_then_cleared(DevicesRo({}));
  // The recorder listens at error level (set in SetUp), so this shows that no publish, fetch or
  // clear above logged an error.
  EXPECT_TRUE(take_records().empty());
}

TEST_F(RetainedMessageTest, PublishedPayloadTextIsCompactJsonWithLineFeed) {
  ASSERT_TRUE(Info("Solvanta box 2", "SN-1", "1.2.3.4", "aa:bb:cc:dd:ee:ff", std::nullopt).publish());
  ASSERT_TRUE(DevicesRo({{"/dev/sdb1", "/mnt/usb", "1-1.2"}, {"/dev/sda1", "/mnt/x", "1-1.3"}}).publish());
  ASSERT_TRUE(DevicesRo({}).publish());
  ASSERT_TRUE(connection->flush());
  // Info's payload is an array of one-member objects in field order. With std::nullopt, the second
  // MAC member is left out entirely.
  EXPECT_EQ(retained_text("com/korvalune/gateway/system/info"),
            "1 [{\"device_model\":\"Solvanta box 2\"},{\"serial_number\":\"SN-1\"},{\"software_version\":\"1.2.3.4\"},"
            "{\"mac_address_ethernet\":\"aa:bb:cc:dd:ee:ff\"}]\n\n");
  // DevicesRo({}) is retained as "{}", the empty object, not as an empty array.
  EXPECT_EQ(retained_text("com/korvalune/gateway/usb/available/ro"), "1 {}\n\n");
}

TEST_F(RetainedMessageTest, FetchReadsAGivenTopic) {
  // The payload is published raw on an unrelated topic, bypassing the Environment class.
  ASSERT_TRUE(connection->publish_retained("test/elsewhere", json{{"environment", "staging"}}));
  ASSERT_TRUE(connection->flush());
  const auto fetched = messages::fetch_retained<Environment>("test/elsewhere");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->get_environment(), "staging");
  // The object has its class's topic whatever topic the payload came from.
  EXPECT_EQ(fetched->get_topic(), "com/korvalune/gateway/cloud/environment");
  // Only test/elsewhere holds a payload, so the class's own topic has nothing retained.
  EXPECT_FALSE(messages::receive_retained<Environment>().has_value());
}

TEST_F(RetainedMessageTest, NothingRetainedGivesNothingAndADebugRecord) {
  // Both the logger and each of its sinks filter by level. Both must pass debug records for them
  // to be published.
  logger->set_level(spdlog::level::debug);
  for (const auto& sink : logger->sinks()) {
    sink->set_level(spdlog::level::debug);
  }
  // This adds a subscription on the debug topic, and take_records now logs its marker at debug.
  record_level("debug");
  EXPECT_FALSE(messages::fetch_retained<TenantId>().has_value());
  EXPECT_FALSE(messages::receive_retained<General>("test/nothing/here").has_value());
  std::vector<std::string> mine;
  for (const auto& record : take_records()) {
    // The connection may log other debug records, so only records starting with this prefix are
    // kept.
    if (record.rfind("no retained message", 0) == 0) {
      mine.push_back(record);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::string>{
                      "no retained message available at 'com/korvalune/gateway/cloud/tenant_id'",
                      "no retained message available at 'test/nothing/here'",
                  }));
}

TEST_F(RetainedMessageTest, RetainedPayloadThatDoesNotFitGivesNothingAndTheClassErrorRecord) {
  // mosquitto_pub writes payloads the classes would never produce: the device entry lacks "port",
  // and "connected" is a string where a boolean is needed.
  publish_text("com/korvalune/gateway/usb/available/ro", R"({"/dev/sda1":{"path":"/m"}})", true);
  publish_text("com/korvalune/gateway/cloud/connection_state", R"({"connected":"yes"})", true);
  EXPECT_FALSE(messages::fetch_retained<DevicesRo>().has_value());
  EXPECT_FALSE(messages::fetch_retained<ConnectionState>().has_value());
  const auto records = take_records();
  // One error record per failed fetch, in the order the fetches ran.
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0], "failed to create DevicesRoMessage object: Erroneous configuration: missing member 'port'");
  // nlohmann's exception text goes on after its id, so only the prefix is compared.
  EXPECT_EQ(records[1].rfind("failed to create ConnectionStateMessage object: [json.exception.type_error.302]", 0), 0u)
      << records[1];
}

using PlainMessageTest = kx::testing::MessageBrokerTest;

TEST_F(PlainMessageTest, NotRetainedMessagesReachSubscribersAndAreNotKept) {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> received;
  // The "#" filter catches the devices answer on any topic below test/usb.
  ASSERT_TRUE(connection->add_subscription("test/usb/#", [&](const std::string& topic, const json& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    received.emplace_back(topic, payload);
  }));
  ASSERT_TRUE(connection->add_subscription("com/korvalune/gateway/settings/password",
                                           [&](const std::string& topic, const json& payload) {
                                             std::lock_guard<std::mutex> lock(mutex);
                                             received.emplace_back(topic, payload);
                                           }));
  const Password password("kx_user", "$7$101$c2FsdA==$aGFzaA==");
  const Devices devices("test/usb/answer/1-1.2", {{"/dev/sda1", "/mnt/rw", "1-1.2"}});
  ASSERT_TRUE(password.publish());
  ASSERT_TRUE(devices.publish());
  // Callbacks run on the connection's dispatch thread, so the count is read under the same mutex
  // they lock.
  ASSERT_TRUE(kx::testsupport::wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The two messages come in on separate subscriptions, and their arrival order is not relied
    // on. Sorting by topic fixes their order: "com/…" sorts before "test/…".
    std::sort(received.begin(), received.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(received[0].first, "com/korvalune/gateway/settings/password");
    EXPECT_EQ(received[0].second, password.to_json());
    EXPECT_EQ(received[1].first, "test/usb/answer/1-1.2");
    // from_json with a topic keeps that topic, unlike fetch_retained, which gives the class's
    // topic.
    const auto read = Devices::from_json(received[1].first, received[1].second);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, devices);
    EXPECT_EQ(read->get_topic(), "test/usb/answer/1-1.2");
  }
  // Plain publishes are not retained, so once flushed neither topic has anything for a new
  // subscriber.
  ASSERT_TRUE(connection->flush());
  EXPECT_EQ(retained_text("com/korvalune/gateway/settings/password"), "");
  EXPECT_EQ(retained_text("test/usb/answer/1-1.2"), "");
}

// A topic with a wildcard or an empty topic is not a valid MQTT publish topic. publish returns
// false instead of throwing.
TEST_F(PlainMessageTest, PublishReportsTheConnectionRefusal) {
  EXPECT_FALSE(Devices("test/+/wildcard", {}).publish());
  EXPECT_FALSE(Devices("", {}).publish());
}

// Payload texts as other programs send them, parsed in subscription callbacks on the dispatch thread.
TEST_F(PlainMessageTest, CallbacksReadPublishedTextsStrictly) {
  std::mutex mutex;
  std::vector<std::string> parsed;
  // Each callback adds one line, "empty" when from_json gave nothing.
  const auto note = [&](std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    parsed.push_back(std::move(line));
  };
  ASSERT_TRUE(connection->add_subscription(ConnectionState::get_static_topic(), [&](const std::string&, const json& p) {
    const auto m = ConnectionState::from_json(p);
    note(m ? std::string("connected=") + (m->is_connected() ? "true" : "false") : "empty");
  }));
  ASSERT_TRUE(connection->add_subscription(Password::get_static_topic(), [&](const std::string&, const json& p) {
    const auto m = Password::from_json(p);
    note(m ? m->get_user_name() + " " + m->get_password_hash() : "empty");
  }));
  ASSERT_TRUE(connection->add_subscription(ButtonEvent::get_static_topic(), [&](const std::string&, const json& p) {
    const auto m = ButtonEvent::from_json(p);
    note(m ? "event " + std::to_string(static_cast<int>(m->get_event())) : "empty");
  }));
  // Cases in order: a number where a boolean is needed; an extra member, which is accepted; a
  // valid hash; a user other than kx_user; a hash not starting "$7$"; a number as the hash; a hash
  // containing a line feed; "Single" in the wrong case; "long_double".
  const std::pair<std::string, std::string> sent[] = {
      {"com/korvalune/gateway/cloud/connection_state", R"({"connected":1})"},
      {"com/korvalune/gateway/cloud/connection_state", R"({"connected":true,"x":2})"},
      {"com/korvalune/gateway/settings/password", R"({"kx_user":"$7$101$c2FsdA==$aGFzaA=="})"},
      {"com/korvalune/gateway/settings/password", R"({"admin":"$7$101$s$h"})"},
      {"com/korvalune/gateway/settings/password", R"({"kx_user":"$6$101$s$h"})"},
      {"com/korvalune/gateway/settings/password", R"({"kx_user":1})"},
      {"com/korvalune/gateway/settings/password", R"({"kx_user":"$7$101$s\nx:$h"})"},
      {"com/korvalune/gateway/io/button/event", R"({"button_event":"Single"})"},
      {"com/korvalune/gateway/io/button/event", R"({"button_event":"long_double"})"},
  };
  // Each publish_text runs mosquitto_pub to completion before the next. The exact expected order
  // below relies on the callbacks seeing the texts in this order.
  for (const auto& [topic, payload] : sent) {
    publish_text(topic, payload);
  }
  ASSERT_TRUE(kx::testsupport::wait_for([&] {
    std::lock_guard<std::mutex> lock(mutex);
    // std::size(sent) is 9, one parsed line per text sent.
    return parsed.size() == std::size(sent);
  }));
  EXPECT_EQ(parsed, (std::vector<std::string>{"empty", "connected=true", "kx_user $7$101$c2FsdA==$aGFzaA==", "empty",
                                              "empty", "empty", "empty", "empty", "event 4"}));
  const auto records = take_records();
  // Six records: one for the numeric "connected", four for the rejected passwords and one for
  // "Single". The extra member, the valid hash and "long_double" log nothing.
  ASSERT_EQ(records.size(), 6u) << ::testing::PrintToString(records);
  EXPECT_EQ(records[0].rfind("failed to create ConnectionStateMessage object: [json.exception.type_error.302]", 0), 0u);
  EXPECT_EQ(records[1], "failed to create PasswordMessage object: Invalid message: invalid user name");
  EXPECT_EQ(records[2], "failed to create PasswordMessage object: Invalid message: invalid password hash");
  // A non-string value fails the format check before the hash itself is checked.
  EXPECT_EQ(records[3], "failed to create PasswordMessage object: Invalid message: invalid message format");
  EXPECT_EQ(records[4], "failed to create PasswordMessage object: Invalid message: invalid password hash");
  EXPECT_EQ(records[5], "failed to create ButtonEventMessage object: Unknown event `Single`");
}

}  // namespace
