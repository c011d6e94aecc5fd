#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "kx/device/freezer/exceptions.hpp"
#include "kx/device/freezer/freezer_device.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class FreezerMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string FREEZER_SERVICE_NAME;
/// A 10 s heartbeat interval, 2 s idle and running periods, events on.
extern const DeviceTimings FREEZER_TIMINGS;
/// The texts of the program's entry point.
extern const DeviceProgramTexts FREEZER_PROGRAM_TEXTS;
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
  /// front's exceptions pass. The periods, the contact tolerance and the link wait on the clock
  /// (the real one when none is given).
  explicit FreezerDeviceService(const std::string& device_file, std::shared_ptr<utils::Clock> clock = nullptr);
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

/// The program's entry point: usage, logger, then the service on the device file given; the
/// freezer lost ends it with exit code 0, as does a serial number that cannot name it.
template <typename Service = FreezerDeviceService>
int run_freezer_program(int argc, char** argv) {
  return run_device_program<Service, device::freezer::DeviceConnectionClosed, FreezerSerialNumberException>(
      argc, argv, FREEZER_PROGRAM_TEXTS);
}

}  // namespace kx::gateway
