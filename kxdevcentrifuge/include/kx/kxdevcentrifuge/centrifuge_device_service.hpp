#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "kx/device/centrifuge/centrifuge_device.hpp"
#include "kx/gateway/device_service.hpp"

namespace kx::gateway {

/// The centrifuge reported no serial number that can name its model, files and topics.
class CentrifugeSerialNumberException : public std::runtime_error {
 public:
  CentrifugeSerialNumberException() : std::runtime_error("no proper serial number received from centrifuge") {}
};

/// The device service of one centrifuge: identifies it, idles with one exchange per pass, builds
/// its model on "start" and polls it every second. It only reads the centrifuge.
class CentrifugeDeviceService : public DeviceService {
 public:
  static constexpr const char* SERVICE_NAME = "centrifuge_device";

  /// Opens and identifies the centrifuge; the front's exceptions pass through unchanged.
  /// CentrifugeSerialNumberException when its serial number is empty or no model name.
  explicit CentrifugeDeviceService(const std::string& device_file);
  ~CentrifugeDeviceService() override = default;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  /// One exchange with the centrifuge, so that its loss ends the idle loop.
  void periodic_idle_task() override;
  /// Builds device, unit, functions and real-time entries, then polls once and switches on
  /// persistence, common logic and events.
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& events) override;
  /// One polling pass: readings into the model and the real-time entries, the unit state and an
  /// event for a new centrifuge error.
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& events) override;

 protected:
  device::centrifuge::CentrifugeDevice device;
  /// A value of the unit-state list; kept from pass to pass.
  std::int32_t unit_state = 1;
  bool last_error_status = false;

 private:
  /// Read from the centrifuge at the first use, kept for the life of the service.
  const std::string& serial();
  const std::string& type_name();
  void set_temperature_quality(information_model::pattern::unit::Unit& unit, information_model::symbol_list::QUALITY quality);

  std::optional<std::string> kept_serial;
  std::optional<std::string> kept_type_name;
};

}  // namespace kx::gateway
