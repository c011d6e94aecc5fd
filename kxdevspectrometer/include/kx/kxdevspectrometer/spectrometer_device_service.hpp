#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/spectrometer/exceptions.hpp"
#include "kx/device/spectrometer/spectrometer_device.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class SpectrometerMapping;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string SPECTROMETER_SERVICE_NAME;
/// Time of one call to the instrument.
inline constexpr std::chrono::milliseconds SPECTROMETER_CALL_TIMEOUT{10000};
/// The texts of the program's entry point.
extern const DeviceProgramTexts SPECTROMETER_PROGRAM_TEXTS;

/// The spectrometer reported no serial number that can name its device.
class SpectrometerSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// The device service of one spectrometer: identity and idle liveness here, the model, its
/// passes and the nickname listener in the mapping.
class SpectrometerDeviceService : public DeviceService {
 public:
  /// arguments: the instrument's address and port text (further ones are ignored). The port
  /// conversion's exceptions pass; the instrument is not contacted.
  explicit SpectrometerDeviceService(const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds call_timeout = SPECTROMETER_CALL_TIMEOUT,
                                     const DeviceTimings& timings = STANDARD_DEVICE_TIMINGS);
  ~SpectrometerDeviceService() override;

  /// Throws SpectrometerSerialNumberException for a serial number that is no model Name.
  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;

 protected:
  device::spectrometer::SpectrometerDevice device;

 private:
  std::unique_ptr<SpectrometerMapping> mapping;
};

/// The program's entry point: usage, logger, then the service on the address and port given; the
/// instrument lost ends it with exit code 0, as does a serial number that cannot name it.
template <typename Service = SpectrometerDeviceService>
int run_spectrometer_program(int argc, char** argv) {
  return run_device_program<Service, device::spectrometer::SpectrometerConnectionException,
                            SpectrometerSerialNumberException>(argc, argv, SPECTROMETER_PROGRAM_TEXTS);
}

}  // namespace kx::gateway
