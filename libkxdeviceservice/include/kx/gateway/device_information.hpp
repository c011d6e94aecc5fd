#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// A device's identity as the cloud sees it. Knows whether a field changed since its last
/// publication and publishes itself on "korvalune/device/<serial>/deviceInformation".
/// Every operation takes the record's own (recursive) mutex.
class DeviceInformation {
 public:
  explicit DeviceInformation(std::string serial_number);
  /// Takes every field and the changed flag; the copy starts unregistered. The source is read
  /// without its lock: copy only a record no other thread can reach.
  DeviceInformation(const DeviceInformation& other);
  /// Swaps in the texts and the connected devices under both locks, marks this record changed and
  /// keeps its registered flag.
  DeviceInformation& operator=(DeviceInformation other);
  ~DeviceInformation() = default;

  std::string get_device_class() const;
  std::string get_device_model() const;
  std::string get_device_name() const;
  std::string get_device_type() const;
  std::string get_hardware_revision() const;
  std::string get_manufacturer() const;
  std::string get_serial_number() const;
  std::string get_software_platform() const;
  std::string get_software_revision() const;
  std::string get_tenant_id() const;
  std::vector<std::string> get_connected_devices() const;

  /// Each setter stores a differing value, marks the record changed and returns true;
  /// an equal value changes nothing and gives false.
  bool set_device_class(const std::string& value);
  bool set_device_model(const std::string& value);
  bool set_device_name(const std::string& value);
  bool set_device_type(const std::string& value);
  bool set_hardware_revision(const std::string& value);
  bool set_manufacturer(const std::string& value);
  bool set_serial_number(const std::string& value);
  bool set_software_platform(const std::string& value);
  bool set_software_revision(const std::string& value);
  bool set_tenant_id(const std::string& value);
  /// Lists are equal only with equal texts at every position.
  bool set_connected_devices(const std::vector<std::string>& devices);
  bool set_registered(bool registered);

  bool has_changed() const;
  bool is_registered() const;

  /// The deviceInformation document without "sentAt".
  nlohmann::json to_json() const;
  /// Publishes the document with "sentAt" when forced or changed, and clears the changed flag.
  /// A record without serial number never publishes.
  void publish(bool force);

  /// How many documents this record has published.
  std::uint64_t publications() const;

  /// Publishes as forced unless a document went out since `publications()` returned `count`.
  void publish_unless_published_since(std::uint64_t count);

 private:
  mutable std::recursive_mutex mutex;
  bool changed = true;
  std::uint64_t published = 0;
  bool registered = false;
  std::vector<std::string> connected_devices;
  std::string device_class;
  std::string device_model;
  std::string device_name;
  std::string device_type;
  std::string hardware_revision;
  std::string manufacturer = "Korvalune";
  std::string serial_number;
  std::string software_platform = "ltbox-connected";
  std::string software_revision;
  std::string tenant_id;

  bool set_text(std::string& field, const std::string& value);
  std::string get_text(const std::string& field) const;
};

}  // namespace kx::gateway
