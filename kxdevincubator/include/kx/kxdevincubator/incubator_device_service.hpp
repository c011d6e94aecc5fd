#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/incubator/incubator_device.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/var.hpp"

namespace kx::gateway {

class IncubatorMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string SERVICE_NAME;
/// Qualification kind to (task name, display name).
extern const std::map<std::int32_t, std::pair<std::string, std::string>> QUALIFICATION_NAMES;
/// The real-time data entries: (name, display name).
extern const std::array<std::pair<std::string, std::string>, 8> REAL_TIME_DATA_NAMES;

/// The device reported no serial number that can name the device.
class IncubatorSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// The device service of one incubator: identity, idle liveness and nickname; the model and its
/// polling are the mapping's.
class IncubatorDeviceService : public DeviceService {
 public:
  /// Opens the incubator from the resource strings. Throws IncubatorSerialNumberException for an
  /// empty serial number or one that is no model name; the device front's exceptions pass.
  explicit IncubatorDeviceService(const std::vector<std::string>& arguments);
  ~IncubatorDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;

 protected:
  device::incubator::IncubatorDevice device;

 private:
  std::unique_ptr<IncubatorMapping> mapping;
  // Read once from the device and kept for the life of this object.
  std::optional<bool> device_keeps_nickname;
};

}  // namespace kx::gateway
