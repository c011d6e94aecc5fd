/*
 * DeviceData holds one JSON device list behind a mutex and hands out only copies, so readers on
 * different threads never share live data. AvailableDevicesRegistry is the writer of the available
 * list: it changes entries through a shared DeviceData and, after each change it makes,
 * republishes the whole list as a retained message. ServiceMessageHandler::run builds one such
 * registry when its thread starts, and the CommandDispatcher reads the same DeviceData.
 */
#include "kx/kxdevicecontroller/device_data.hpp"

#include <array>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

using nlohmann::json;

DeviceData::DeviceData(json value) : data(std::move(value)) {}

json DeviceData::get() const {
  std::lock_guard<std::mutex> lock(mutex);
  return data;
}

void DeviceData::set(const json& value) {
  std::lock_guard<std::mutex> lock(mutex);
  data = value;
}

void DeviceData::set_device(const std::string& serial, const json& record) {
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] turns null data into an object before the member is inserted.
  data[serial] = record;
}

bool DeviceData::remove_device(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex);
  return data.erase(serial) > 0;
}

bool DeviceData::contains(const std::string& serial) const {
  std::lock_guard<std::mutex> lock(mutex);
  return data.is_object() && data.contains(serial);
}

// Matches require an object value whose "state" equals the string exactly. For example,
// {"A":{"state":"idle"},"B":{"state":"running"}} filtered by "idle" gives {"A":{...}}. A JSON
// error is logged, and the members collected so far are returned.
json DeviceData::filter_by_state(const std::string& state) const {
  std::lock_guard<std::mutex> lock(mutex);
  json result = json::object();
  const json expected = state;
  try {
    for (const auto& item : data.items()) {
      const json& value = item.value();
      if (value.is_object() && value.contains("state") && value["state"] == expected) {
        result[item.key()] = value;
      }
    }
  } catch (const json::exception& e) {
    MqttLogger::get()->error("error filtering available devices: {}", e.what());
  }
  return result;
}

AvailableDevicesRegistry::AvailableDevicesRegistry(std::shared_ptr<DeviceData> available_data)
    : connection(Connection::get_instance("", system_path(MQTT_CONFIG_PATH))),
      available(std::move(available_data)) {
  // Publishing at construction makes the retained topic match the loaded copy before any change.
  publish();
}

bool AvailableDevicesRegistry::is_valid_device(const json& record) {
  static const std::array<const char*, 8> members{"manufacturer", "name",     "state",    "type",
                                                  "resource",     "class",    "nickname", "serial_number"};
  if (!record.is_object() || record.empty()) {
    return false;
  }
  // Only the presence of each member is checked, not its type or value.
  for (const char* member : members) {
    if (!record.contains(member)) {
      return false;
    }
  }
  return true;
}

bool AvailableDevicesRegistry::publish() const {
  if (!available) {
    return false;
  }
  return MqttLogger::check_published(connection.publish_retained(std::string(TOPIC_DEVICES_AVAILABLE), available->get()),
                                     std::string(TOPIC_DEVICES_AVAILABLE));
}

bool AvailableDevicesRegistry::register_device(const std::string& serial, const json& record) {
  if (!available || !is_valid_device(record)) {
    return false;
  }
  available->set_device(serial, record);
  publish();
  MqttLogger::get()->debug("register_device: " + serial);
  return true;
}

bool AvailableDevicesRegistry::deregister_device(const std::string& serial) {
  if (!available) {
    return false;
  }
  try {
    if (!available->remove_device(serial)) {
      return false;
    }
  } catch (const json::exception& e) {
    MqttLogger::get()->error("error deregistering device: {}", e.what());
  }
  publish();
  MqttLogger::get()->debug("deregister_device: " + serial);
  return true;
}

}  // namespace kx::gateway
