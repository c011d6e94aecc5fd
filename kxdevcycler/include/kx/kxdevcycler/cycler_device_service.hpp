#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/cycler/cycler_device.hpp"
#include "kx/device/cycler/exceptions.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class CyclerMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string CYCLER_SERVICE_NAME;
/// A 15 s heartbeat interval, 1 s idle and running periods, events on.
extern const DeviceTimings CYCLER_DEVICE_TIMINGS;
/// Time of one call to the master.
inline constexpr std::chrono::milliseconds CYCLER_CALL_TIMEOUT{10000};
/// The texts of the program's entry point.
extern const DeviceProgramTexts CYCLER_PROGRAM_TEXTS;

/// The master reported no serial number that can name its device.
class CyclerSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// The device service of one master cycler and the cyclers attached to it.
class CyclerDeviceService : public DeviceService {
 public:
  /// arguments: the master's address and port text (further ones are ignored). Throws
  /// CyclerSerialNumberException for a serial number that is no model name; the port
  /// conversion's and the cycler's exceptions pass. List entries of the wrong kind that the
  /// cycler library leaves out are logged as warnings.
  explicit CyclerDeviceService(const std::vector<std::string>& arguments,
                               std::chrono::milliseconds call_timeout = CYCLER_CALL_TIMEOUT,
                               const DeviceTimings& timings = CYCLER_DEVICE_TIMINGS);
  ~CyclerDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;
  /// Writes the nickname to every cycler and into every device and unit name.
  void set_nickname_in_uvo(information_model::pattern::System& system, const std::string& nickname) override;

 protected:
  /// The master's nickname handed to the framework.
  void refresh_nickname();

  device::cycler::CyclerDevice device;

 private:
  std::unique_ptr<CyclerMapping> mapping;
};

/// The program's entry point: usage, logger, then the service on the address and port given; the
/// master lost ends it with exit code 0, as does a serial number that cannot name it.
template <typename Service = CyclerDeviceService>
int run_cycler_program(int argc, char** argv) {
  return run_device_program<Service, device::cycler::CyclerConnectionException, CyclerSerialNumberException>(
      argc, argv, CYCLER_PROGRAM_TEXTS);
}

}  // namespace kx::gateway
