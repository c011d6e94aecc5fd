/*
 * Builds the retained device-information message from a JSON array of one-member objects in a
 * fixed order: device_model, serial_number, software_version, mac_address_ethernet and an optional
 * mac_address_wlan. It writes the same layout back. Any missing element, missing member or wrong
 * type empties the result through read_message.
 */
#include <string>
#include <utility>

#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/topics.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::system {

namespace {

// Index of the optional fifth element; its presence is judged by the payload size alone.
constexpr std::size_t WLAN_ELEMENT = 4;

std::string read_text(const nlohmann::json& payload, std::size_t element, const char* name) {
  // Throws when the payload has no such element or that element lacks the member as a string.
  return detail::read_member<std::string>(payload.at(element), name);
}

Info read_info(const nlohmann::json& payload) {
  std::optional<std::string> mac_address_wlan;
  // Four elements leave the WLAN address empty; five or more read element 4, and elements past it
  // are ignored.
  if (payload.size() > WLAN_ELEMENT) {
    mac_address_wlan = read_text(payload, WLAN_ELEMENT, "mac_address_wlan");
  }
  auto device_model = read_text(payload, 0, "device_model");
  auto serial_number = read_text(payload, 1, "serial_number");
  auto software_version = read_text(payload, 2, "software_version");
  auto mac_address_ethernet = read_text(payload, 3, "mac_address_ethernet");
  return Info(std::move(device_model), std::move(serial_number), std::move(software_version),
              std::move(mac_address_ethernet), std::move(mac_address_wlan));
}

}  // namespace

Info::Info(std::string device_model, std::string serial_number, std::string software_version,
           std::string mac_address_ethernet, std::optional<std::string> mac_address_wlan)
    : ARetainedMessage<Info>(get_static_topic()),
      device_model(std::move(device_model)),
      serial_number(std::move(serial_number)),
      software_version(std::move(software_version)),
      mac_address_ethernet(std::move(mac_address_ethernet)),
      mac_address_wlan(std::move(mac_address_wlan)) {}

std::string Info::get_static_topic() {
  return std::string(TOPIC_SYSTEM_INFO);
}

std::optional<Info> Info::from_json(const nlohmann::json& payload) {
  return detail::read_message<Info>("failed to create InfoMessage object: {}", payload, read_info);
}

std::string Info::get_device_model() const {
  return device_model;
}

std::string Info::get_serial_number() const {
  return serial_number;
}

std::string Info::get_software_version() const {
  return software_version;
}

std::string Info::get_mac_address_ethernet() const {
  return mac_address_ethernet;
}

std::optional<std::string> Info::get_mac_address_wlan() const {
  return mac_address_wlan;
}

nlohmann::json Info::to_json() const {
  // Push order must match the indices read_info uses.
  nlohmann::json json = nlohmann::json::array();
  json.push_back({{"device_model", device_model}});
  json.push_back({{"serial_number", serial_number}});
  json.push_back({{"software_version", software_version}});
  json.push_back({{"mac_address_ethernet", mac_address_ethernet}});
  // Omitting the element keeps the array at four, which read_info turns back into an empty WLAN
  // address.
  if (mac_address_wlan) {
    json.push_back({{"mac_address_wlan", *mac_address_wlan}});
  }
  return json;
}

}  // namespace kx::gateway::messages::system
