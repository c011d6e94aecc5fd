/*
 * Implements IIncubator for an H417 by forwarding to an H417Backend. Measured values, controller
 * and alarm states and door flags are members of the backend's one-second poll record. Texts,
 * serial number, nickname, time and events come from single JSON-RPC calls. Whatever the device
 * does not serve here (O2, humidity, agitation, set-point writes, fixed ranges and door times) is
 * answered with constants without any request. Backend exceptions pass through unchanged.
 */
#include "kx/device/incubator/h417_device.hpp"

#include <algorithm>

#include "jsonrpc/h417_backend.hpp"

namespace kx::device::incubator {

namespace {

// Maps the device's alarm codes: 0 none, 3 low, 4 high. Every other code, 1, 2 and negatives
// included, becomes sensor_error rather than being dropped.
AlarmState alarm_of(int code) {
  switch (code) {
    case 0: return AlarmState::none;
    case 3: return AlarmState::low;
    case 4: return AlarmState::high;
    default: return AlarmState::sensor_error;
  }
}

// Whole seconds to a TimePoint counted in nanoseconds; for example, 2 becomes 2 000 000 000 ns.
TimePoint time_of(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(seconds)));
}

}  // namespace

H417Device::H417Device(const std::string& address, const std::string& port, std::chrono::milliseconds timeout)
    : backend(std::make_unique<H417Backend>("http://" + address + ":" + port, timeout)) {}

H417Device::~H417Device() = default;

ControllerState H417Device::get_temperature_controller_state() {
  return static_cast<ControllerState>(backend->poll_int("TempControllerState"));
}
double H417Device::get_temperature_pv() { return backend->poll_double("TemperatureValue"); }
double H417Device::get_temperature_sp() { return backend->poll_double("TemperatureSetpoint"); }
// The value is ignored and false is returned, so the set-point stays read-only from here.
bool H417Device::set_temperature_sp(double) { return false; }
// Fixed bounds of 22 to 50, given larger value first, in the same order as the alarm ranges below.
ValueRange H417Device::get_temperature_range() { return {50.0, 22.0}; }

// Derived from one set-point read: set-point 37.0 gives {37.5, 36.5}.
ValueRange H417Device::get_temperature_alarm_range() {
  const double sp = get_temperature_sp();
  return {sp + 0.5, sp - 0.5};
}

AlarmState H417Device::get_temperature_alarm_state() {
  return alarm_of(backend->poll_int("TemperatureAlarmState"));
}

bool H417Device::feature_co2_installed() { return true; }
ControllerState H417Device::get_co2_controller_state() {
  return static_cast<ControllerState>(backend->poll_int("Co2ControllerState"));
}
// The polled int is returned directly, so the optional is always engaged.
std::optional<SensorState> H417Device::get_co2_sensor_state() { return backend->poll_int("Co2SensorState"); }
double H417Device::get_co2_pv() { return backend->poll_double("Co2Value"); }
double H417Device::get_co2_sp() { return backend->poll_double("Co2Setpoint"); }
bool H417Device::set_co2_sp(double) { return false; }
ValueRange H417Device::get_co2_range() { return {20.0, 0.1}; }

// Only the lower bound is clamped, to 0 through 20.5. Set-point 0.3 gives {0.8, 0.0}; set-point
// 5.0 gives {5.5, 4.5}.
ValueRange H417Device::get_co2_alarm_range() {
  const double sp = get_co2_sp();
  return {sp + 0.5, std::clamp(sp - 0.5, 0.0, 20.5)};
}

AlarmState H417Device::get_co2_alarm_state() {
  return alarm_of(backend->poll_int("Co2ConcentrationAlarmState"));
}

// O2, humidity, tray and agitation report as not installed. Their getters answer inactive, zero or
// empty ranges without a request.
bool H417Device::feature_o2_installed() { return false; }
ControllerState H417Device::get_o2_controller_state() { return ControllerState::inactive; }
double H417Device::get_o2_pv() { return 0.0; }
double H417Device::get_o2_sp() { return 0.0; }
// Nothing is written, so nothing is reported as written.
bool H417Device::set_o2_sp(double) { return false; }
ValueRange H417Device::get_o2_range() { return {}; }
ValueRange H417Device::get_o2_alarm_range() { return {}; }
AlarmState H417Device::get_o2_alarm_state() { return AlarmState::none; }
bool H417Device::feature_rh_installed() { return false; }
ControllerState H417Device::get_rh_controller_state() { return ControllerState::inactive; }
ValueRange H417Device::get_rh_alarm_range() { return {}; }
double H417Device::get_rh_pv() { return 0.0; }
AlarmState H417Device::get_rh_alarm_state() { return AlarmState::none; }
bool H417Device::feature_humidity_tray_sensor_installed() { return false; }
bool H417Device::is_humidity_tray_empty() { return false; }
bool H417Device::feature_agitation_installed() { return false; }
ControllerState H417Device::get_agitation_controller_state() { return ControllerState::inactive; }
ValueRange H417Device::get_agitation_range() { return {}; }
ValueRange H417Device::get_agitation_alarm_range() { return {}; }
std::chrono::minutes H417Device::get_agitation_timer_sp() { return std::chrono::minutes(0); }
std::chrono::minutes H417Device::get_agitation_timer_pv() { return std::chrono::minutes(0); }
double H417Device::get_agitation_pv() { return 0.0; }
double H417Device::get_agitation_sp() { return 0.0; }
// Unlike the other absent features, this answers fault rather than none.
AlarmState H417Device::get_agitation_alarm_state() { return AlarmState::fault; }
bool H417Device::is_door_open() { return backend->poll_bool("DoorOpen"); }
// Fixed at 30 s; the delay after the door opens is fixed at 0 s below.
std::chrono::seconds H417Device::get_door_open_time_alarm() { return std::chrono::seconds(30); }
bool H417Device::get_door_alarm_state() { return backend->poll_bool("DoorAlarm"); }
std::chrono::seconds H417Device::get_alarm_delay_after_door_open() { return std::chrono::seconds(0); }
std::string H417Device::get_software_version() { return backend->text_of("GetSwRevision"); }

// True only when the device reports no non-zero ErrorCode for the write and GetDevSerial then
// echoes exactly the same text.
bool H417Device::set_serial_number(const std::string& serial) {
  return backend->set_and_read_back("SetSerial", "GetDevSerial", serial);
}

// The first four characters of a fresh serial-number read; "ABCD1234" gives "ABCD", and a serial
// of three or fewer characters gives the empty text.
std::string H417Device::get_type() {
  const std::string serial = get_serial_number();
  return serial.size() <= 3 ? std::string() : serial.substr(0, 4);
}

std::string H417Device::get_typename() { return backend->text_of("GetTypename"); }
std::string H417Device::get_serial_number() { return backend->text_of("GetDevSerial"); }
// True when the GetDevSerial result object has any member. A failing transport throws JsonRpcError
// instead of returning false.
bool H417Device::test_connection() { return backend->result_not_empty("GetDevSerial"); }

bool H417Device::set_nickname(const std::string& nickname) {
  return backend->set_and_read_back("SetNickName", "GetNickName", nickname);
}

// Always engaged; an empty nickname comes back as an engaged empty text.
std::optional<std::string> H417Device::get_nickname() { return backend->text_of("GetNickName"); }

// Empty when the GetDevTime call fails or its number is out of range. Other reply faults throw.
std::optional<TimePoint> H417Device::get_date() {
  std::int64_t seconds = 0;
  if (!backend->device_time(seconds)) return std::nullopt;
  return time_of(seconds);
}

// At most max_events_per_call events. The backend confirms each one it returns, so a second call
// yields only later events.
std::vector<Event> H417Device::get_events() {
  std::vector<Event> events;
  for (const auto& record : backend->events(max_events_per_call))
    events.push_back(Event{record.facility, record.severity, time_of(record.timestamp_seconds), record.text,
                           record.number, record.id});
  return events;
}

std::optional<DeviceState> H417Device::get_device_state() { return backend->poll_int("DeviceState"); }

// The record's type number is cast to QualificationStateType without any check.
std::vector<QualificationState> H417Device::get_qualification_states() {
  std::vector<QualificationState> states;
  for (const auto& record : backend->qualification_states())
    states.push_back({static_cast<QualificationStateType>(record.type), record.state,
                      time_of(record.timestamp_seconds)});
  return states;
}

// A constant; the device is not asked.
std::string H417Device::get_software_platform() { return "oxa"; }

}  // namespace kx::device::incubator
