#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "kx/device/mixer/device_connection_closed.hpp"
#include "kx/device/mixer/mixer_device.hpp"
#include "kx/device/mixer/usb_port.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_program.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

class MixerMapping;
class MixerFrontReadings;

/// The service name given to the framework and the prefix of the logger id.
extern const std::string MIXER_SERVICE_NAME;

/// The mixer reported no serial number that can name the device.
class MixerSerialNumberException : public std::exception {
 public:
  const char* what() const noexcept override;
};

/// A USB bus number or device address: a whole decimal number from 1 to 255;
/// std::invalid_argument "invalid USB bus or address '<text>'" otherwise.
unsigned char parse_usb_number(const std::string& text);

/// The device service of one mixer on USB: identity and idle liveness; the model and its polling
/// are the mapping's.
class MixerDeviceService : public DeviceService {
 public:
  /// args: bus and address. Opens the mixer through the port and switches safe communication on.
  /// Throws std::invalid_argument for a bad bus or address, MixerSerialNumberException for a
  /// serial number that is no model name; the front's exceptions pass.
  /// Each exchange with the mixer ends within exchange_timeout; the service runs with timings.
  MixerDeviceService(const std::vector<std::string>& args, std::shared_ptr<device::mixer::IUsbHidPort> port,
                     std::chrono::milliseconds exchange_timeout = device::mixer::CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT,
                     const DeviceTimings& timings = STANDARD_DEVICE_TIMINGS);
  ~MixerDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void periodic_idle_task() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& event_dao) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& event_dao) override;

 protected:
  device::mixer::CMixerDevice mixer;

 private:
  std::unique_ptr<MixerFrontReadings> readings;
  std::unique_ptr<MixerMapping> mapping;
};

/// The entry point's texts: usage " bus address", the logger id from both arguments.
DeviceProgramTexts mixer_program_texts();

inline std::chrono::milliseconds default_exchange_timeout() {
  return device::mixer::CMixerDevice::DEFAULT_EXCHANGE_TIMEOUT;
}
inline DeviceTimings standard_device_timings() { return STANDARD_DEVICE_TIMINGS; }

/// The service on the USB access that Port() gives, each exchange within Timeout(), with Timings().
template <std::shared_ptr<device::mixer::IUsbHidPort> (*Port)(),
          std::chrono::milliseconds (*Timeout)() = default_exchange_timeout,
          DeviceTimings (*Timings)() = standard_device_timings>
class MixerDeviceServiceOn : public MixerDeviceService {
 public:
  explicit MixerDeviceServiceOn(const std::vector<std::string>& args)
      : MixerDeviceService(args, Port(), Timeout(), Timings()) {}
};

/// The whole program on the USB access that Port() gives, each exchange within Timeout(), with
/// Timings().
template <std::shared_ptr<device::mixer::IUsbHidPort> (*Port)(),
          std::chrono::milliseconds (*Timeout)() = default_exchange_timeout,
          DeviceTimings (*Timings)() = standard_device_timings>
int run_mixer_device_program(int argc, char** argv) {
  return run_device_program<MixerDeviceServiceOn<Port, Timeout, Timings>, device::mixer::DeviceConnectionClosed,
                            MixerSerialNumberException>(argc, argv, mixer_program_texts());
}

}  // namespace kx::gateway
