#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx/device/incubator/exceptions.hpp"

namespace kx::device::incubator {

/// A set-point or alarm range; upper limit first. A range that does not exist is 0.0, 0.0.
struct ValueRange {
  double max = 0.0;
  double min = 0.0;
};

inline bool operator==(const ValueRange& a, const ValueRange& b) {
  return a.max == b.max && a.min == b.min;
}

/// State of a control loop; a device may pass other numbers through unchanged.
enum class ControllerState : std::int32_t { inactive = 0, active = 1, error = 2, active_other = 3 };

/// The CO2 sensor's state exactly as the device reports it.
using SensorState = std::int32_t;

/// An alarm of one quantity. What fault and sensor_error mean depends on the quantity.
enum class AlarmState : std::int32_t { none = 0, low = 1, high = 2, fault = 3, sensor_error = 4 };

/// The whole device's state exactly as the device reports it.
using DeviceState = std::int32_t;

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// An event read from the device; id confirms it to the device.
struct Event {
  std::uint32_t facility = 0;
  std::uint32_t severity = 0;
  TimePoint timestamp{};
  std::string text;
  std::uint32_t number = 0;
  std::uint32_t id = 0;
};

enum class QualificationStateType : std::int32_t {
  temperature_verification = 0,
  co2_verification = 1,
  rh_verification = 2,
  hdt_verification = 3,
  selftest = 4,
};

/// One qualification step: whether it passed and when.
struct QualificationState {
  QualificationStateType type = QualificationStateType::temperature_verification;
  bool state = false;
  TimePoint timestamp{};
};

/// The incubator types reached over the network: the H417's and the T24k's.
inline const std::array<std::string, 2> network_incubator_types{"3164", "T24K"};

/// One incubator, whatever its transport. Values are in the device's engineering units. A device
/// that cannot be reached raises DeviceConnectionClosed, a malformed reply CommunicationError; a
/// quantity the model lacks gives the value named below.
class IIncubator {
 public:
  virtual ~IIncubator() = default;

  /// State of the temperature control loop.
  virtual ControllerState get_temperature_controller_state() = 0;
  /// Chamber temperature in °C.
  virtual double get_temperature_pv() = 0;
  /// Temperature set point in °C.
  virtual double get_temperature_sp() = 0;
  /// Writes the temperature set point in °C; false when the model cannot write it.
  virtual bool set_temperature_sp(double value) = 0;
  /// Admissible temperature set points in °C; 0.0, 0.0 when not reported.
  virtual ValueRange get_temperature_range() = 0;
  /// Temperature alarm limits in °C; 0.0, 0.0 when not reported.
  virtual ValueRange get_temperature_alarm_range() = 0;
  /// Temperature alarm: fault is the overtemperature cutout, sensor_error the sensor's.
  virtual AlarmState get_temperature_alarm_state() = 0;
  /// Whether a CO2 control is installed.
  virtual bool feature_co2_installed() = 0;
  /// State of the CO2 control loop.
  virtual ControllerState get_co2_controller_state() = 0;
  /// The CO2 sensor's state; empty when the model does not report it.
  virtual std::optional<SensorState> get_co2_sensor_state() = 0;
  /// CO2 concentration in %.
  virtual double get_co2_pv() = 0;
  /// CO2 set point in %.
  virtual double get_co2_sp() = 0;
  /// Writes the CO2 set point in %; false when the model cannot write it.
  virtual bool set_co2_sp(double value) = 0;
  /// Admissible CO2 set points in %; 0.0, 0.0 when not reported.
  virtual ValueRange get_co2_range() = 0;
  /// CO2 alarm limits in %; 0.0, 0.0 when not reported.
  virtual ValueRange get_co2_alarm_range() = 0;
  /// CO2 alarm: fault is a gas pressure too low, sensor_error an autozero error.
  virtual AlarmState get_co2_alarm_state() = 0;
  /// Whether an O2 control is installed.
  virtual bool feature_o2_installed() = 0;
  /// State of the O2 control loop.
  virtual ControllerState get_o2_controller_state() = 0;
  /// O2 concentration in %.
  virtual double get_o2_pv() = 0;
  /// O2 set point in %.
  virtual double get_o2_sp() = 0;
  /// Writes the O2 set point in %; false when the model cannot write it.
  virtual bool set_o2_sp(double value) = 0;
  /// Admissible O2 set points in %; 0.0, 0.0 when not reported.
  virtual ValueRange get_o2_range() = 0;
  /// O2 alarm limits in %; 0.0, 0.0 when not reported.
  virtual ValueRange get_o2_alarm_range() = 0;
  /// O2 alarm (limit states only).
  virtual AlarmState get_o2_alarm_state() = 0;
  /// Whether a humidity control is installed.
  virtual bool feature_rh_installed() = 0;
  /// State of the humidity control loop.
  virtual ControllerState get_rh_controller_state() = 0;
  /// Humidity alarm limits in %; -1.0 for a limit the device does not have.
  virtual ValueRange get_rh_alarm_range() = 0;
  /// Relative humidity in %.
  virtual double get_rh_pv() = 0;
  /// Humidity alarm (limit states only).
  virtual AlarmState get_rh_alarm_state() = 0;
  /// Whether the humidity tray has a water sensor.
  virtual bool feature_humidity_tray_sensor_installed() = 0;
  /// Whether the humidity tray is empty; false without a sensor.
  virtual bool is_humidity_tray_empty() = 0;
  /// Whether a shaker is installed.
  virtual bool feature_agitation_installed() = 0;
  /// State of the shaker.
  virtual ControllerState get_agitation_controller_state() = 0;
  /// Admissible shaker speeds in rpm; 0.0, 0.0 when not reported.
  virtual ValueRange get_agitation_range() = 0;
  /// Shaker speed alarm limits in rpm; 0.0, 0.0 when not reported.
  virtual ValueRange get_agitation_alarm_range() = 0;
  /// Shaker timer set point.
  virtual std::chrono::minutes get_agitation_timer_sp() = 0;
  /// Shaker time run so far.
  virtual std::chrono::minutes get_agitation_timer_pv() = 0;
  /// Shaker speed in rpm.
  virtual double get_agitation_pv() = 0;
  /// Shaker speed set point in rpm.
  virtual double get_agitation_sp() = 0;
  /// Shaker alarm: fault is a shaker error.
  virtual AlarmState get_agitation_alarm_state() = 0;
  /// Whether the door is open.
  virtual bool is_door_open() = 0;
  /// How long the door may stay open before the door alarm.
  virtual std::chrono::seconds get_door_open_time_alarm() = 0;
  /// Whether the door alarm is due.
  virtual bool get_door_alarm_state() = 0;
  /// Delay of the other alarms after the door was opened.
  virtual std::chrono::seconds get_alarm_delay_after_door_open() = 0;
  /// The firmware version text.
  virtual std::string get_software_version() = 0;
  /// Writes the serial number; false when refused.
  virtual bool set_serial_number(const std::string& serial) = 0;
  /// Model code: "T24K", or the first four characters of the serial number.
  virtual std::string get_type() = 0;
  /// The model name.
  virtual std::string get_typename() = 0;
  /// The serial number; "" when the device has none.
  virtual std::string get_serial_number() = 0;
  /// Whether the device answers.
  virtual bool test_connection() = 0;
  /// Writes the nickname; false when the device refuses it or keeps none.
  virtual bool set_nickname(const std::string& nickname) = 0;
  /// The nickname the device keeps; empty when it keeps none.
  virtual std::optional<std::string> get_nickname() = 0;
  /// The device's clock; empty when not reported or the request failed.
  virtual std::optional<TimePoint> get_date() = 0;
  /// Events not yet fetched, each confirmed to the device; empty when none.
  virtual std::vector<Event> get_events() = 0;
  /// The whole device's state; empty when the model does not report it.
  virtual std::optional<DeviceState> get_device_state() = 0;
  /// The qualification steps; empty when the model has none.
  virtual std::vector<QualificationState> get_qualification_states() = 0;
  /// The platform text of the device information.
  virtual std::string get_software_platform() = 0;
};

}  // namespace kx::device::incubator
