#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {

class Connection;

/// The mutex-guarded in-memory copy of one device list (serial number -> record). Values leave it
/// only as copies; every operation is atomic with respect to the others.
class DeviceData {
 public:
  explicit DeviceData(nlohmann::json value);
  virtual ~DeviceData() = default;

  nlohmann::json get() const;
  void set(const nlohmann::json& value);
  /// data[serial] = record; null data becomes an object, other non-objects raise a type error.
  void set_device(const std::string& serial, const nlohmann::json& record);
  /// True when a member was erased; data that are no object raise type error 307.
  bool remove_device(const std::string& serial);
  bool contains(const std::string& serial) const;
  /// The object members (array elements under "0", "1", ...) whose "state" equals the string.
  nlohmann::json filter_by_state(const std::string& state) const;

 private:
  nlohmann::json data;
  mutable std::mutex mutex;
};

/// The writer of the retained list of available devices.
class AvailableDevicesRegistry {
 public:
  explicit AvailableDevicesRegistry(std::shared_ptr<DeviceData> available);
  virtual ~AvailableDevicesRegistry() = default;

  /// True for a non-empty object holding all eight members of a listed device.
  static bool is_valid_device(const nlohmann::json& record);
  bool register_device(const std::string& serial, const nlohmann::json& record);
  bool deregister_device(const std::string& serial);
  /// Publishes the current list retained.
  bool publish() const;

 private:
  Connection& connection;
  std::shared_ptr<DeviceData> available;
};

}  // namespace kx::gateway
