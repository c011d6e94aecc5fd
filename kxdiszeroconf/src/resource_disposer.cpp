/*
 * Turns resolution results into resource commands on the commands topic. Under a mutex it keeps,
 * per service name, the address and port last sent with add_resource. A repeated resolution with
 * the same values therefore sends nothing, and a removal repeats the values last sent. A name is
 * stored only after its command was handed over, so a failed publish is retried on the next
 * change.
 */
#include "kx/kxdiszeroconf/resource_disposer.hpp"

#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

constexpr const char* SERIAL_NUMBER_KEY = "serial_number";

ResourceDisposer::Publisher connection_publisher() {
  // The lambda captures the connection singleton by reference and publishes each command through
  // it.
  Connection& connection = Connection::get_instance("", system_path(MQTT_CONFIG_PATH));
  return [&connection](const std::string& topic, const nlohmann::json& message) {
    return connection.publish(topic, message);
  };
}

}  // namespace

std::string get_txt_serial_number(AvahiStringList* txt) {
  if (txt == nullptr) {
    return {};
  }
  AvahiStringList* entry = avahi_string_list_find(txt, SERIAL_NUMBER_KEY);
  if (entry == nullptr) {
    return {};
  }
  // Copied with its stored length; the TXT entry is read as raw bytes.
  const std::string text(reinterpret_cast<const char*>(avahi_string_list_get_text(entry)),
                         avahi_string_list_get_size(entry));
  // The last "=" is used, so "serial_number=a=b" gives "b".
  const auto separator = text.rfind('=');
  if (separator == std::string::npos) {
    return {};
  }
  return text.substr(separator + 1);
}

ResourceDisposer::ResourceDisposer() : ResourceDisposer(connection_publisher()) {}

ResourceDisposer::ResourceDisposer(Publisher publisher) : publisher(std::move(publisher)) {}

bool ResourceDisposer::update_resource(const std::string& name, const AvahiAddress* address,
                                       std::uint16_t port, AvahiStringList* txt) {
  if (address == nullptr) {
    return false;
  }
  // AVAHI_ADDRESS_STR_MAX fits the text of any address; if formatting fails, nothing is sent.
  char buffer[AVAHI_ADDRESS_STR_MAX] = {};
  if (avahi_address_snprint(buffer, sizeof buffer, address) == nullptr) {
    return false;
  }
  const std::string address_text(buffer);
  const std::string port_text = std::to_string(port);
  // The lock stays held during publish, so commands and the map change in the same order.
  std::lock_guard<std::mutex> lock(mutex);
  const auto known = resources.find(name);
  if (known != resources.end() && known->second.address == address_text &&
      known->second.port == port_text) {
    return false;
  }
  MqttLogger::get()->trace("Resolved service {}, updating resource...", name);
  // On a failed publish the map keeps the old values, so the next resolution sends the command
  // again.
  if (!send_command(make_add_resource_command(address_text, port_text, get_txt_serial_number(txt)))) {
    return false;
  }
  resources[name] = ResolvedAddress{port_text, address_text};
  return true;
}

bool ResourceDisposer::dispose_resource(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto known = resources.find(name);
  if (known == resources.end()) {
    return false;
  }
  MqttLogger::get()->trace("Could not resolve service {}, removing resource...", name);
  // The command carries the address and port that were last announced, not the current resolution.
  if (!send_command(make_remove_resource_command(known->second.address, known->second.port))) {
    return false;
  }
  // Erased only after the removal was handed over; after a failed publish the name is still known
  // and a later call retries.
  resources.erase(known);
  return true;
}

bool ResourceDisposer::send_command(const nlohmann::json& command) {
  return publisher(std::string(TOPIC_RESOURCES_CMD), command);
}

}  // namespace kx::gateway
