/*
 * Converts USB device lists to and from a JSON object keyed by device path, each value holding the
 * mount point as path and the port. Devices carries a caller-chosen topic, while DevicesRo is
 * retained on the available-devices topic joined with SUFFIX_USB_RO.
 */
#include <string>
#include <utility>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/json.hpp"
#include "messages/read_message.hpp"

namespace kx::gateway::messages::usb {

namespace {

using kx::utils::json::check_member;
using kx::utils::json::check_value_type;
using nlohmann::json;

}  // namespace

json devices_to_json(const std::vector<usb_device>& devices) {
  json list = json::object();
  for (const auto& device : devices) {
    // Two devices with the same device path share one key, so the later one overwrites the
    // earlier.
    auto& entry = list[device.device.string()];
    entry["path"] = device.mount_point.string();
    entry["port"] = device.port;
  }
  return list;
}

std::vector<usb_device> json_to_devices(const json& payload) {
  // A non-object payload is refused here; an empty object passes and gives an empty list.
  check_value_type(json::value_t::object, payload);
  // Check every device before building any, so that one bad device refuses the whole list.
  for (const auto& [name, value] : payload.items()) {
    check_value_type(json::value_t::object, value);
    check_member("port", json::value_t::string, value);
    check_member("path", json::value_t::string, value);
  }
  std::vector<usb_device> devices;
  devices.reserve(payload.size());
  // Devices come out in the JSON object's key order, not in the order they were published.
  for (const auto& [name, value] : payload.items()) {
    devices.push_back(usb_device{std::filesystem::path(name), std::filesystem::path(value.at("path").get<std::string>()),
                                 value.at("port").get<std::string>()});
  }
  return devices;
}

Devices::Devices(std::string topic, std::vector<usb_device> devices)
    : AMessage<Devices>(std::move(topic)), devices(std::move(devices)) {}

// The topic parameter is captured by reference and moved into the message; the builder runs once,
// so it is moved only once.
std::optional<Devices> Devices::from_json(std::string topic, const json& payload) {
  return detail::read_message<Devices>(
      "failed to create DevicesMessage object: {}", payload,
      [&topic](const json& list) { return Devices(std::move(topic), json_to_devices(list)); });
}

std::vector<usb_device> Devices::get_devices() const {
  return devices;
}

json Devices::to_json() const {
  return devices_to_json(devices);
}

DevicesRo::DevicesRo(std::vector<usb_device> devices)
    : ARetainedMessage<DevicesRo>(get_static_topic()), devices(std::move(devices)) {}

std::string DevicesRo::get_static_topic() {
  // Concatenation of the two topic constants; from_json takes no topic argument because this one
  // is fixed.
  return std::string(TOPIC_USB_AVAILABLE) + std::string(SUFFIX_USB_RO);
}

std::optional<DevicesRo> DevicesRo::from_json(const json& payload) {
  return detail::read_message<DevicesRo>(
      "failed to create DevicesRoMessage object: {}", payload,
      [](const json& list) { return DevicesRo(json_to_devices(list)); });
}

std::vector<usb_device> DevicesRo::get_devices() const {
  return devices;
}

json DevicesRo::to_json() const {
  return devices_to_json(devices);
}

}  // namespace kx::gateway::messages::usb
