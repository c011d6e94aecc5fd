#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "kx/device/freezer/freezer_device.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class FreezerMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string FREEZER_SERVICE_NAME;
/// A 10 s heartbeat interval, 2 s idle and running periods, events on.
extern const DeviceTimings FREEZER_TIMINGS;
/// Attempts to build the model before the freezer counts as lost.
inline constexpr int MODEL_BUILD_ATTEMPTS = 6;

/// The freezer reported no serial number that can name the device.
class FreezerSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// The device service of one freezer: identity and idle liveness; the model and its polling are
/// the mapping's. Communication errors are tolerated until no exchange succeeded for 30 s.
class FreezerDeviceService : public DeviceService {
 public:
  /// Opens the freezer on the device file (probing its protocol). Throws
  /// FreezerSerialNumberException for an empty serial number or one that is no model name; the
  /// front's exceptions pass.
  explicit FreezerDeviceService(const std::string& device_file);
  ~FreezerDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;

 protected:
  device::freezer::FreezerDevice device;

 private:
  /// Throws DeviceConnectionClosed with the error's text once the contact is lost for too long.
  void tolerate(const std::exception& error);

  std::string serial_number;
  std::chrono::steady_clock::time_point last_contact;
  std::unique_ptr<FreezerMapping> mapping;
};

}  // namespace kx::gateway
