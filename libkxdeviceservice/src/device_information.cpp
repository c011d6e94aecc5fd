/*
 * Keeps one device's general information behind a recursive mutex. Setters store a value and raise
 * the changed flag only when it differs. publish sends the JSON document to the device's
 * deviceInformation topic when forced or changed, clears the flag only on success, and counts each
 * successful publication. A caller can snapshot that count and later call
 * publish_unless_published_since to send once unless someone published in between. The mutex is
 * recursive because publish re-locks it through to_json, and publish_unless_published_since calls
 * publish while holding it.
 */
#include "kx/gateway/device_information.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

DeviceInformation::DeviceInformation(std::string serial) : serial_number(std::move(serial)) {}

// The copy starts unregistered; every other listed field comes from the source, and the mutex is
// not copied.
DeviceInformation::DeviceInformation(const DeviceInformation& other)
    : changed(other.changed),
      registered(false),
      connected_devices(other.connected_devices),
      device_class(other.device_class),
      device_model(other.device_model),
      device_name(other.device_name),
      device_type(other.device_type),
      hardware_revision(other.hardware_revision),
      manufacturer(other.manufacturer),
      serial_number(other.serial_number),
      software_platform(other.software_platform),
      software_revision(other.software_revision),
      tenant_id(other.tenant_id) {}

// Takes its argument by value and swaps the fields in. scoped_lock takes both mutexes without
// deadlock. registered keeps this object's value, and changed is raised even when every field is
// equal.
DeviceInformation& DeviceInformation::operator=(DeviceInformation other) {
  std::scoped_lock lock(mutex, other.mutex);
  connected_devices.swap(other.connected_devices);
  device_class.swap(other.device_class);
  device_model.swap(other.device_model);
  device_name.swap(other.device_name);
  device_type.swap(other.device_type);
  hardware_revision.swap(other.hardware_revision);
  manufacturer.swap(other.manufacturer);
  serial_number.swap(other.serial_number);
  software_platform.swap(other.software_platform);
  software_revision.swap(other.software_revision);
  tenant_id.swap(other.tenant_id);
  changed = true;
  return *this;
}

// Shared by the text setters: it locks, compares and stores, and returns true only when the value
// was stored.
bool DeviceInformation::set_text(std::string& field, const std::string& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (field == value) {
    return false;
  }
  field = value;
  changed = true;
  return true;
}

std::string DeviceInformation::get_text(const std::string& field) const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return field;
}

std::string DeviceInformation::get_device_class() const { return get_text(device_class); }
std::string DeviceInformation::get_device_model() const { return get_text(device_model); }
std::string DeviceInformation::get_device_name() const { return get_text(device_name); }
std::string DeviceInformation::get_device_type() const { return get_text(device_type); }
std::string DeviceInformation::get_hardware_revision() const { return get_text(hardware_revision); }
std::string DeviceInformation::get_manufacturer() const { return get_text(manufacturer); }
std::string DeviceInformation::get_serial_number() const { return get_text(serial_number); }
std::string DeviceInformation::get_software_platform() const { return get_text(software_platform); }
std::string DeviceInformation::get_software_revision() const { return get_text(software_revision); }
std::string DeviceInformation::get_tenant_id() const { return get_text(tenant_id); }

std::vector<std::string> DeviceInformation::get_connected_devices() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return connected_devices;
}

bool DeviceInformation::set_device_class(const std::string& value) { return set_text(device_class, value); }
bool DeviceInformation::set_device_model(const std::string& value) { return set_text(device_model, value); }
bool DeviceInformation::set_device_name(const std::string& value) { return set_text(device_name, value); }
bool DeviceInformation::set_device_type(const std::string& value) { return set_text(device_type, value); }
bool DeviceInformation::set_hardware_revision(const std::string& value) {
  return set_text(hardware_revision, value);
}
bool DeviceInformation::set_manufacturer(const std::string& value) { return set_text(manufacturer, value); }
bool DeviceInformation::set_serial_number(const std::string& value) { return set_text(serial_number, value); }
bool DeviceInformation::set_software_platform(const std::string& value) {
  return set_text(software_platform, value);
}
bool DeviceInformation::set_software_revision(const std::string& value) {
  return set_text(software_revision, value);
}
bool DeviceInformation::set_tenant_id(const std::string& value) { return set_text(tenant_id, value); }

bool DeviceInformation::set_connected_devices(const std::vector<std::string>& devices) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (devices == connected_devices) {
    return false;
  }
  connected_devices = devices;
  changed = true;
  return true;
}

// registered is not part of to_json, yet a change still raises changed, so the next unforced
// publish sends the record.
bool DeviceInformation::set_registered(bool value) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (registered == value) {
    return false;
  }
  changed = true;
  registered = value;
  return true;
}

bool DeviceInformation::has_changed() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return changed;
}

bool DeviceInformation::is_registered() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return registered;
}

// Neither registered nor changed appears in the document; publish adds "sentAt" under "data".
nlohmann::json DeviceInformation::to_json() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return {{"data",
           {{"generalInfo",
             {{"deviceType", device_type},
              {"softwarePlatform", software_platform},
              {"deviceName", device_name},
              {"deviceModel", device_model},
              {"serialNumber", serial_number},
              {"manufacturer", manufacturer},
              {"softwareRevision", software_revision},
              {"hardwareRevision", hardware_revision}}},
            {"tenantId", tenant_id},
            {"connectedDevices", connected_devices}}}};
}

// Unforced calls with nothing changed send nothing.
void DeviceInformation::publish(bool force) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!force && !changed) {
    MqttLogger::get()->trace("DeviceInformation::publish: early return: not changed && not forced");
    return;
  }
  // With no serial number, the topic cannot be formed; nothing is sent and changed keeps its
  // value.
  if (serial_number.empty()) {
    return;
  }
  nlohmann::json document = to_json();
  document["data"]["sentAt"] = utils::to_iso8601_string(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const std::string topic = "korvalune/device/" + serial_number + "/deviceInformation";
  // Refused: still changed, so the next publication sends it.
  changed = !MqttLogger::check_published(
      Connection::get_instance("", system_path(MQTT_CONFIG_PATH)).publish(topic, document), topic);
  // Counts only accepted publications, which is what publish_unless_published_since compares
  // against.
  if (!changed) ++published;
}

std::uint64_t DeviceInformation::publications() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return published;
}

// With a snapshot of 5, a count still at 5 leads to a forced publish, while 6 means another caller
// has published and nothing is sent. The lock is held across the check and publish so no
// publication can slip in between.
void DeviceInformation::publish_unless_published_since(std::uint64_t count) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (published == count) publish(true);
}

}  // namespace kx::gateway
