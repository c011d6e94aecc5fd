#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kx/device/freezer/exceptions.hpp"

/// Freezers of the serial telegram family (B4874) and the Modbus family (M127).
///
/// Failure values: an operation that exchanges with the device throws DeviceConnectionClosed
/// when the device is lost and DeviceConnectionError when one exchange failed; "throws" below
/// names only further exceptions. Temperatures are in °C as the device reports them.
namespace kx::device::freezer {

/// The protocol of a freezer; other code compares the values.
enum class PROTOCOL_TYPE : std::uint8_t {
  /// Telegrams without checksum, 9600 baud, 8N1.
  B4874_PLAIN = 0,
  /// Telegrams with CRC-16, 38400 baud, 8N2.
  B4874_CRC = 1,
  /// Modbus RTU, 38400 baud, 8N2, slave 1.
  M127 = 2,
};

/// The chamber temperature control of a freezer.
class ITemperatureControl {
 public:
  virtual ~ITemperatureControl() = default;
  /// Measured chamber temperature, °C.
  virtual float get_process_value() = 0;
  /// Alarm state code as the device reports it (B4874: always 0, no exchange).
  virtual std::uint16_t get_alarm_state() = 0;
  /// Alarm delay, s (B4874: always 0, no exchange).
  virtual std::chrono::seconds get_alarm_delay() = 0;
  /// Remote alarm delay, s (B4874: always 0, no exchange).
  virtual std::chrono::seconds get_remote_alarm_delay() = 0;
  /// Low alarm limit, °C.
  virtual float get_low_alarm_limit() = 0;
  /// Low warning limit, °C (B4874: the low alarm limit, read again).
  virtual float get_low_warn_limit() = 0;
  /// High warning limit, °C (B4874: the high alarm limit, read again).
  virtual float get_high_warn_limit() = 0;
  /// High alarm limit, °C.
  virtual float get_high_alarm_limit() = 0;
  /// Temperature set point, °C.
  virtual float get_set_point() = 0;
  /// State code as the device reports it, 2 meaning error (B4874: always 1, no exchange).
  virtual std::uint16_t get_state() = 0;
};

/// A further temperature sensor.
class ISensor {
 public:
  virtual ~ISensor() = default;
  /// Measured temperature, °C.
  virtual float get_process_value() = 0;
};

/// The fault code of a freezer.
class IFault {
 public:
  virtual ~IFault() = default;
  /// Fault code 0 to 12; throws std::logic_error "Unknown fault code: " + reply above 12.
  virtual std::uint8_t get_fault() = 0;
};

/// The event buffer of a freezer.
class IEvent {
 public:
  virtual ~IEvent() = default;
  /// Code of the current event, acknowledged on the device, so the next call gives the
  /// following one; empty when no event is pending.
  virtual std::optional<std::uint32_t> next_event_code() = 0;
  /// Number of events waiting on the device (one exchange).
  virtual std::uint16_t pending_count() = 0;
};

/// A freezer of one protocol family. Component objects are owned by the caller and share the
/// device's connection: they stay usable after the device is destroyed, and the port closes
/// with the last of them. Nothing is cached: every call exchanges with the device.
class IFreezer {
 public:
  explicit IFreezer(PROTOCOL_TYPE type) : protocol_type(type) {}
  virtual ~IFreezer() = default;
  IFreezer(const IFreezer&) = delete;
  IFreezer& operator=(const IFreezer&) = delete;

  /// The protocol given at construction.
  PROTOCOL_TYPE get_protocol_type() const { return protocol_type; }

  /// Serial number text (B4874: "" for an undecodable serial code).
  virtual std::string get_serial_number() = 0;
  /// Type code (B4874: type name from the serial code, "XXXX" unknown, "" undecodable).
  virtual std::string get_type() = 0;
  /// Type name for display.
  virtual std::string get_typename() = 0;
  /// True when the device answered a probe exchange, false when that exchange failed
  /// (B4874: DeviceConnectionClosed and std::logic_error pass; M127: every runtime_error is false).
  virtual bool test_connection() = 0;
  /// Chamber temperature control; never empty, no exchange.
  virtual std::unique_ptr<ITemperatureControl> get_main_temperature_control() = 0;
  /// Second temperature probe; empty when the family has none, no exchange.
  virtual std::unique_ptr<ISensor> get_probe_2() = 0;
  /// Third temperature probe; empty when the family has none, no exchange.
  virtual std::unique_ptr<ISensor> get_probe_3() = 0;
  /// Ambient temperature sensor; empty when the family has none, no exchange.
  virtual std::unique_ptr<ISensor> get_ambient_temperature() = 0;
  /// Fault code; empty when the family has none, no exchange.
  virtual std::unique_ptr<IFault> get_fault_state() = 0;
  /// Event buffer; empty when the family has none, no exchange.
  virtual std::unique_ptr<IEvent> get_event_buffer() = 0;
  /// True when one of the device's components reports an error (B4874: always false).
  virtual bool any_component_error() = 0;
  /// Software version text, for example "3.4".
  virtual std::string get_sw_version() = 0;

 private:
  PROTOCOL_TYPE protocol_type;
};

}  // namespace kx::device::freezer
