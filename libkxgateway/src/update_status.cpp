/*
 * Publishes {"status": name} on the system status topic through the shared connection and returns
 * whether the publish succeeded.
 */
#include "kx/gateway/status.hpp"

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

bool update_status(STATUS value) {
  const nlohmann::json message = {{"status", status_to_str(value)}};
  Connection& connection = Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
  return connection.publish(std::string(TOPIC_SYSTEM_STATUS), message);
}

}  // namespace kx::gateway
