/*
 * Thin routing from message objects to the process's MQTT connection, fetched from
 * Connection::get_instance on every call with an empty id and the mapped settings path, plus the
 * logging hook read_message uses.
 */
#include "kx/gateway/messages/message_transport.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::detail {

namespace {

constexpr double RETAINED_WAIT_SECONDS = 0.5;

Connection& connection() {
  return Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
}

}  // namespace

bool publish(const std::string& topic, const nlohmann::json& payload, bool retained) {
  auto& process_connection = connection();
  return retained ? process_connection.publish_retained(topic, payload)
                  : process_connection.publish(topic, payload);
}

bool clear_retained(const std::string& topic) {
  return connection().publish_retained(topic);
}

std::optional<nlohmann::json> receive_retained_payload(const std::string& topic) {
  // Waits at most half a second; an absent message is logged only at debug level and returned as
  // empty.
  auto payload = connection().get_retained_message_option(topic, RETAINED_WAIT_SECONDS);
  if (!payload) {
    MqttLogger::get()->debug("no retained message available at '{}'", topic);
  }
  return payload;
}

void log_failure(std::string_view failure_text, std::string_view detail) noexcept {
  try {
    // If the failure text holds a placeholder the detail cannot fill, fmt throws and the catch
    // below swallows that as well.
    MqttLogger::get()->error(fmt::format(fmt::runtime(failure_text), detail));
  } catch (const std::exception&) {
    // Without a logger (no broker connection) the record is lost; from_json still must not throw.
  }
}

}  // namespace kx::gateway::messages::detail
