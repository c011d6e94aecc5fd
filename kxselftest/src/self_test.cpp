/*
 * Implements the self test service around one wildcard subscription and one queue of test names.
 * The subscription callback validates a command, publishes a retained "in_progress" record and
 * queues the name. run() pops names in arrival order and dispatches them to test_led or test_usb,
 * and each of those publishes a retained final record. The queue is the only state that the
 * callback and run() share. The destructor removes the subscription before destroying the queue,
 * and run() returns when pop throws QueueDestroyedException.
 */
#include "kx/kxselftest/self_test.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

namespace {

// Every subscription and every status record goes through this one shared connection instance.
Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

std::string command_filter() {
  // The "+" wildcard matches exactly one topic level, so names containing "/" never arrive here,
  // although test_name_of would accept them.
  return std::string(TOPIC_SELFTEST) + "/+" + std::string(SUFFIX_SELFTEST_CMD);
}

std::string status_topic(const std::string& test) {
  return std::string(TOPIC_SELFTEST) + "/" + test + std::string(SUFFIX_SELFTEST_STATUS);
}

void publish_status(const std::string& topic, const nlohmann::json& status) {
  // Status records are retained, so a client that subscribes later still sees the last state of
  // each test.
  MqttLogger::check_published(connection().publish_retained(topic, status), topic);
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

std::string now_text() {
  return utils::to_iso8601_string(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

SelfTest::SelfTest() {
  connection().add_subscription(command_filter(),
                                [this](const std::string& topic, const nlohmann::json& payload) {
                                  on_test_command(topic, payload);
                                });
}

SelfTest::~SelfTest() {
  connection().remove_subscription(command_filter());
  tests.destroy();
}

// Accepts what a full match of ROOT + "/selftest" + "\/(.+)\/cmd" accepts, with the group as the
// name, without the regular-expression engine, which overflows its stack on long topics.
std::optional<std::string> SelfTest::test_name_of(std::string_view topic) {
  const std::string prefix = std::string(TOPIC_SELFTEST) + "/";
  const std::string_view suffix = SUFFIX_SELFTEST_CMD;
  // The topic must be at least prefix plus one name character plus suffix long, so the prefix and
  // the suffix can never overlap; "<prefix>x/cmd" is the shortest accepted topic.
  if (topic.size() < prefix.size() + 1 + suffix.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string_view name = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
  // Only line breaks are refused, as the "." of the expression refuses them; "/" may appear inside
  // the name.
  for (const char c : name) {
    if (is_line_break(c)) {
      return std::nullopt;
    }
  }
  return std::string(name);
}

// Accepts what a search of "^1-1.<port>[^\d]*" accepts.
bool SelfTest::is_on_port(std::string_view port_text, int port) {
  // Example "1-1.3.2" with port 3: it is at least 5 long, starts with "1-1", index 3 is '.' and
  // index 4 is '3', so true. "[^\d]*" may match nothing, so nothing after index 4 is ever looked
  // at.
  return port_text.size() >= 5 && port_text.compare(0, 3, "1-1") == 0 &&
         !is_line_break(port_text[3]) && port_text[4] == static_cast<char>('0' + port);
}

void SelfTest::on_test_command(const std::string& topic, const nlohmann::json& payload) {
  const auto name = test_name_of(topic);
  if (!name) {
    return;
  }
  // Arrays, strings and numbers are dropped before the member lookup.
  if (!payload.is_object()) {
    return;
  }
  const auto command = payload.find("command");
  // A "command" that is not the text "start_test", such as the number 1, compares unequal and is
  // ignored.
  if (command == payload.end() || *command != "start_test") {
    return;
  }
  // The acknowledgement is published before the name is queued, so "in_progress" always comes
  // before the final record. An unsupported name is acknowledged but gets no final record.
  publish_status(status_topic(*name), nlohmann::json{{"status", "in_progress"}});
  tests.push(*name);
}

void SelfTest::run() {
  const auto& status = ProgramStatus::get_instance();
  const auto logger = MqttLogger::get();
  // The program status is checked only before each pop, so a shutdown is noticed after the current
  // test or when pop ends.
  while (status.is_running()) {
    std::string name;
    try {
      name = tests.pop();
    } catch (const QueueDestroyedException&) {
      return;
    }
    logger->info("started selftest {}", name);
    if (name == "led") {
      test_led();
    } else if (name.size() == 4 && name.compare(0, 3, "usb") == 0 && name[3] >= '1' && name[3] <= '4') {
      test_usb(name[3] - '0');
    } else {
      logger->warn("unsupported test '{}'", name);
    }
  }
}

void SelfTest::test_led() {
  // The result is exactly the return value of update_status.
  const std::string result = update_status(STATUS::led_test) ? "passed" : "failed";
  publish_status(status_topic("led"), nlohmann::json{{"status", result}});
  MqttLogger::get()->info("led selftest: {}", result);
}

void SelfTest::test_usb(int port) {
  // The timestamp is taken before the lookup, so it marks the start of the test in both the passed
  // and the failed record.
  const std::string timestamp = now_text();
  const std::string topic = status_topic("usb" + std::to_string(port));
  // When no list is present, the optional is empty and the test falls through to "failed".
  const auto list = messages::fetch_retained<messages::usb::DevicesRo>();
  if (list) {
    for (const auto& stick : list->get_devices()) {
      // The first matching stick wins; for example, a stick at "1-1.2.3" passes usb2.
      if (is_on_port(stick.port, port)) {
        publish_status(topic, nlohmann::json{{"status", "passed"}, {"timestamp", timestamp}});
        MqttLogger::get()->info("usb{} selftest passed", port);
        return;
      }
    }
  }
  publish_status(topic, nlohmann::json{{"status", "failed"}, {"timestamp", timestamp}});
  MqttLogger::get()->info("usb{} selftest failed", port);
}

}  // namespace kx::gateway
