#pragma once

#include <memory>
#include <string>

#include "kx/device/freezer/freezer.hpp"
#include "kx/gateway/utils/clock.hpp"

namespace kx::device::freezer {

/// Finds the protocol of the freezer on a serial port: Modbus, then telegrams at 38400 baud
/// with CRC, then at 9600 baud, each tried twice with 100 ms after every failed try. Throws
/// DeviceConnectionClosed "Device disconnected or couldn't be opened." when none answers; an
/// exception of a try (a port that cannot be opened, a lost line) ends probing at once. The
/// pauses and the Modbus link wait on the clock (the real one when none is given).
std::unique_ptr<IFreezer> probe_freezer(const std::string& port, std::shared_ptr<utils::Clock> clock = nullptr);

/// The freezer the device service uses: forwards every operation to its one device.
class FreezerDevice {
 public:
  /// Probes the port (probe_freezer).
  explicit FreezerDevice(std::string port, std::shared_ptr<utils::Clock> clock = nullptr);
  /// Takes a device that is known to answer; throws std::invalid_argument for an empty one.
  explicit FreezerDevice(std::unique_ptr<IFreezer> device);
  FreezerDevice(FreezerDevice&&) noexcept = default;
  FreezerDevice& operator=(FreezerDevice&&) noexcept = default;

  /// 2 for the Modbus family, 1 or 0 for the telegram family.
  PROTOCOL_TYPE get_protocol_type() const { return device->get_protocol_type(); }

  std::string get_serial_number() { return device->get_serial_number(); }
  std::string get_type() { return device->get_type(); }
  std::string get_typename() { return device->get_typename(); }
  bool test_connection() { return device->test_connection(); }
  std::unique_ptr<ITemperatureControl> get_main_temperature_control() { return device->get_main_temperature_control(); }
  std::unique_ptr<ISensor> get_probe_2() { return device->get_probe_2(); }
  std::unique_ptr<ISensor> get_probe_3() { return device->get_probe_3(); }
  std::unique_ptr<ISensor> get_ambient_temperature() { return device->get_ambient_temperature(); }
  std::unique_ptr<IFault> get_fault_state() { return device->get_fault_state(); }
  std::unique_ptr<IEvent> get_event_buffer() { return device->get_event_buffer(); }
  bool any_component_error() { return device->any_component_error(); }
  std::string get_sw_version() { return device->get_sw_version(); }

 private:
  std::unique_ptr<IFreezer> device;
};

}  // namespace kx::device::freezer
