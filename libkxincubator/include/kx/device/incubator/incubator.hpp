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

/// One incubator, whatever its transport. Values are in the device's engineering units.
class IIncubator {
 public:
  virtual ~IIncubator() = default;

  virtual ControllerState get_temperature_controller_state() = 0;
  virtual double get_temperature_pv() = 0;
  virtual double get_temperature_sp() = 0;
  /// False when the model cannot write it.
  virtual bool set_temperature_sp(double value) = 0;
  virtual ValueRange get_temperature_range() = 0;
  virtual ValueRange get_temperature_alarm_range() = 0;
  virtual AlarmState get_temperature_alarm_state() = 0;
  virtual bool feature_co2_installed() = 0;
  virtual ControllerState get_co2_controller_state() = 0;
  /// Empty when the model does not report it.
  virtual std::optional<SensorState> get_co2_sensor_state() = 0;
  virtual double get_co2_pv() = 0;
  virtual double get_co2_sp() = 0;
  virtual bool set_co2_sp(double value) = 0;
  virtual ValueRange get_co2_range() = 0;
  virtual ValueRange get_co2_alarm_range() = 0;
  virtual AlarmState get_co2_alarm_state() = 0;
  virtual bool feature_o2_installed() = 0;
  virtual ControllerState get_o2_controller_state() = 0;
  virtual double get_o2_pv() = 0;
  virtual double get_o2_sp() = 0;
  virtual bool set_o2_sp(double value) = 0;
  virtual ValueRange get_o2_range() = 0;
  virtual ValueRange get_o2_alarm_range() = 0;
  virtual AlarmState get_o2_alarm_state() = 0;
  virtual bool feature_rh_installed() = 0;
  virtual ControllerState get_rh_controller_state() = 0;
  virtual ValueRange get_rh_alarm_range() = 0;
  virtual double get_rh_pv() = 0;
  virtual AlarmState get_rh_alarm_state() = 0;
  virtual bool feature_humidity_tray_sensor_installed() = 0;
  virtual bool is_humidity_tray_empty() = 0;
  virtual bool feature_agitation_installed() = 0;
  virtual ControllerState get_agitation_controller_state() = 0;
  virtual ValueRange get_agitation_range() = 0;
  virtual ValueRange get_agitation_alarm_range() = 0;
  virtual std::chrono::minutes get_agitation_timer_sp() = 0;
  virtual std::chrono::minutes get_agitation_timer_pv() = 0;
  virtual double get_agitation_pv() = 0;
  virtual double get_agitation_sp() = 0;
  virtual AlarmState get_agitation_alarm_state() = 0;
  virtual bool is_door_open() = 0;
  /// How long the door may stay open before the door alarm.
  virtual std::chrono::seconds get_door_open_time_alarm() = 0;
  virtual bool get_door_alarm_state() = 0;
  /// Delay of the other alarms after the door was opened.
  virtual std::chrono::seconds get_alarm_delay_after_door_open() = 0;
  virtual std::string get_software_version() = 0;
  virtual bool set_serial_number(const std::string& serial) = 0;
  /// Model code: "T24K", or the first four characters of the serial number.
  virtual std::string get_type() = 0;
  virtual std::string get_typename() = 0;
  /// Empty when the device has none.
  virtual std::string get_serial_number() = 0;
  virtual bool test_connection() = 0;
  virtual bool set_nickname(const std::string& nickname) = 0;
  virtual std::optional<std::string> get_nickname() = 0;
  /// The device's clock; empty when not reported or the request failed.
  virtual std::optional<TimePoint> get_date() = 0;
  /// Events not yet fetched, each confirmed to the device.
  virtual std::vector<Event> get_events() = 0;
  virtual std::optional<DeviceState> get_device_state() = 0;
  virtual std::vector<QualificationState> get_qualification_states() = 0;
  virtual std::string get_software_platform() = 0;
};

}  // namespace kx::device::incubator
