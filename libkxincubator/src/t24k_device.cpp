/*
 * Implements the incubator interface for the T24k by reading and writing numbered device registers
 * through a T24kConnection that the device object owns. Float readings pass through number, which
 * turns a non-finite value into BadValueError, and paired min/max registers are combined by range.
 * Raw alarm and serial words are handed to t24k codec functions for decoding. The oxygen,
 * humidity, nickname, date, event and qualification calls touch no register and return fixed
 * answers. Every register call goes through the one connection, so all calls on a device object
 * share its timeout and window settings.
 */
#include "kx/device/incubator/t24k_device.hpp"

#include <cmath>
#include <string>

#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/t24k_codec.hpp"
#include "kx/device/incubator/t24k_connection.hpp"

namespace kx::device::incubator {

namespace {

// Register addresses on the device. A float occupies a register pair, so the address after each
// float is skipped, and the setpoint, min, max, alarm-min and alarm-max groups repeat the
// temperature, CO2, agitation order at steps of 32.
enum Register : int {
  temperature_pv = 0,
  co2_pv = 2,
  agitation_pv = 4,
  agitation_alarms = 24,
  temperature_co2_alarms = 25,
  temperature_sp = 32,
  co2_sp = 34,
  agitation_sp = 36,
  temperature_sp_min = 64,
  co2_sp_min = 66,
  agitation_sp_min = 68,
  temperature_sp_max = 96,
  co2_sp_max = 98,
  agitation_sp_max = 100,
  temperature_alarm_min = 128,
  co2_alarm_min = 130,
  agitation_alarm_min = 132,
  temperature_alarm_max = 160,
  co2_alarm_max = 162,
  agitation_alarm_max = 164,
  agitation_control = 514,
  door_open_time = 11690,
  serial_high = 12060,
  serial_low = 12070,
  timer_sp = 12750,
  timer_pv = 12760,
  alarm_delay = 20148,
  door_open = 20444,
  door_alarm = 20446,
  version_second = 21330,
  version_first = 21374,
};

// A register pair that holds no finite float is a reading the device could not give.
float number(T24kConnection& connection, int address) {
  // Reads the pair as one float. A NaN or infinity at, say, address 2 throws with the text "T24k
  // register 2 holds no number" instead of reaching the caller as a value.
  const float value = connection.readFloat(address);
  if (!std::isfinite(value))
    throw BadValueError("T24k register " + std::to_string(address) + " holds no number");
  return value;
}

}  // namespace

// The device owns its connection for its whole life. Every member below dereferences it without a
// null check, which holds because it is set here and never reset in this file.
T24KDevice::T24KDevice(const std::string& host, unsigned short port, std::chrono::milliseconds response_timeout,
                       std::chrono::milliseconds window)
    : connection(std::make_unique<T24kConnection>(host, port, response_timeout, window)) {}

// Fails the build if the connection's default window stops being 10 ms.
static_assert(std::chrono::milliseconds(10) == T24kConnection::default_window, "the device's default window");

T24KDevice::~T24KDevice() = default;

ValueRange T24KDevice::range(int min_register, int max_register) {
  const double min = number(*connection, min_register);
  const double max = number(*connection, max_register);
  // The bounds are read min first, then max, and returned upper bound first: min 22 and max 50
  // give {50, 22}. A non-finite bound throws before any range is built.
  return {max, min};
}

ControllerState T24KDevice::get_temperature_controller_state() { return ControllerState::active; }
double T24KDevice::get_temperature_pv() { return number(*connection, temperature_pv); }
double T24KDevice::get_temperature_sp() { return number(*connection, temperature_sp); }

bool T24KDevice::set_temperature_sp(double value) {
  // The double is narrowed to float, the register's width. The call returns true whenever
  // writeFloat returns, so a failed write can only show up as an exception from the connection.
  connection->writeFloat(temperature_sp, static_cast<float>(value));
  return true;
}

ValueRange T24KDevice::get_temperature_range() { return range(temperature_sp_min, temperature_sp_max); }
ValueRange T24KDevice::get_temperature_alarm_range() {
  return range(temperature_alarm_min, temperature_alarm_max);
}

AlarmState T24KDevice::get_temperature_alarm_state() {
  // Temperature and CO2 alarms share register 25; each is decoded by its own t24k function from
  // the same 16-bit word.
  return t24k::temperature_alarm(connection->readUnsignedShort(temperature_co2_alarms));
}

bool T24KDevice::feature_co2_installed() { return true; }
ControllerState T24KDevice::get_co2_controller_state() { return ControllerState::active; }
std::optional<SensorState> T24KDevice::get_co2_sensor_state() { return std::nullopt; }
double T24KDevice::get_co2_pv() { return number(*connection, co2_pv); }
double T24KDevice::get_co2_sp() { return number(*connection, co2_sp); }

bool T24KDevice::set_co2_sp(double value) {
  connection->writeFloat(co2_sp, static_cast<float>(value));
  return true;
}

ValueRange T24KDevice::get_co2_range() { return range(co2_sp_min, co2_sp_max); }
ValueRange T24KDevice::get_co2_alarm_range() { return range(co2_alarm_min, co2_alarm_max); }

AlarmState T24KDevice::get_co2_alarm_state() {
  return t24k::co2_alarm(connection->readUnsignedShort(temperature_co2_alarms));
}

// Oxygen and humidity are not present on this device: these report not installed, inactive, zero
// or empty ranges and refuse setpoints without touching the connection.
bool T24KDevice::feature_o2_installed() { return false; }
ControllerState T24KDevice::get_o2_controller_state() { return ControllerState::inactive; }
double T24KDevice::get_o2_pv() { return 0.0; }
double T24KDevice::get_o2_sp() { return 0.0; }
bool T24KDevice::set_o2_sp(double) { return false; }
ValueRange T24KDevice::get_o2_range() { return {}; }
ValueRange T24KDevice::get_o2_alarm_range() { return {}; }
AlarmState T24KDevice::get_o2_alarm_state() { return AlarmState::none; }
bool T24KDevice::feature_rh_installed() { return false; }
ControllerState T24KDevice::get_rh_controller_state() { return ControllerState::inactive; }
ValueRange T24KDevice::get_rh_alarm_range() { return {}; }
double T24KDevice::get_rh_pv() { return 0.0; }
AlarmState T24KDevice::get_rh_alarm_state() { return AlarmState::none; }
bool T24KDevice::feature_humidity_tray_sensor_installed() { return false; }
bool T24KDevice::is_humidity_tray_empty() { return false; }
bool T24KDevice::feature_agitation_installed() { return true; }

ControllerState T24KDevice::get_agitation_controller_state() {
  // Only the bit under mask 0x10000 decides the state: a control word of 0x10000 is active, 0xFFFF
  // is inactive.
  return (connection->readUnsignedInt(agitation_control) & 0x10000U) != 0 ? ControllerState::active
                                                                         : ControllerState::inactive;
}

ValueRange T24KDevice::get_agitation_range() { return range(agitation_sp_min, agitation_sp_max); }
ValueRange T24KDevice::get_agitation_alarm_range() {
  return range(agitation_alarm_min, agitation_alarm_max);
}

std::chrono::minutes T24KDevice::get_agitation_timer_sp() {
  // The timer float must be finite before t24k::timer_minutes converts it.
  return std::chrono::minutes(t24k::timer_minutes(number(*connection, timer_sp)));
}

std::chrono::minutes T24KDevice::get_agitation_timer_pv() {
  return std::chrono::minutes(t24k::timer_minutes(number(*connection, timer_pv)));
}

double T24KDevice::get_agitation_pv() { return number(*connection, agitation_pv); }
double T24KDevice::get_agitation_sp() { return number(*connection, agitation_sp); }

AlarmState T24KDevice::get_agitation_alarm_state() {
  return t24k::agitation_alarm(connection->readUnsignedShort(agitation_alarms));
}

bool T24KDevice::is_door_open() { return connection->readUnsignedShort(door_open) != 0; }

std::chrono::seconds T24KDevice::get_door_open_time_alarm() {
  // A non-finite value throws in number; a finite one goes through registers::saturate_to_int
  // before it becomes seconds.
  return std::chrono::seconds(registers::saturate_to_int(number(*connection, door_open_time)));
}

bool T24KDevice::get_door_alarm_state() { return connection->readUnsignedShort(door_alarm) != 0; }

std::chrono::seconds T24KDevice::get_alarm_delay_after_door_open() {
  return std::chrono::seconds(registers::saturate_to_int(number(*connection, alarm_delay)));
}

std::string T24KDevice::get_software_version() {
  // Unlike the readings above, these floats skip the finite check, so any value read, NaN
  // included, reaches version_text. The first part is read before the second.
  const float first = connection->readFloat(version_first);
  const float second = connection->readFloat(version_second);
  return t24k::version_text(first, second);
}

bool T24KDevice::set_serial_number(const std::string& serial) {
  const std::uint32_t code = t24k::code_from_serial(serial);
  // The code is split in base 65536 across two float registers: 70000 writes 1 to the high
  // register and 4464 to the low one. Both halves stay at or below 65535, which a float holds
  // exactly.
  connection->writeFloat(serial_high, static_cast<float>(code / 65536));
  connection->writeFloat(serial_low, static_cast<float>(code % 65536));
  return true;
}

std::string T24KDevice::get_type() { return "T24K"; }
std::string T24KDevice::get_typename() { return "Tessmoor T24k"; }

std::string T24KDevice::get_serial_number() {
  // Read back in the same high, low order that set_serial_number writes, then rebuilt to a code
  // and formatted.
  const float high = connection->readFloat(serial_high);
  const float low = connection->readFloat(serial_low);
  return t24k::serial_from_code(t24k::code_from_registers(high, low));
}

bool T24KDevice::test_connection() {
  (void)connection->readUnsignedInt(agitation_alarms);
  return true;
}

// No nickname, date, events, device state or qualification data on this device: fixed empty
// answers with no register access.
bool T24KDevice::set_nickname(const std::string&) { return false; }
std::optional<std::string> T24KDevice::get_nickname() { return std::nullopt; }
std::optional<TimePoint> T24KDevice::get_date() { return std::nullopt; }
std::vector<Event> T24KDevice::get_events() { return {}; }
std::optional<DeviceState> T24KDevice::get_device_state() { return std::nullopt; }
std::vector<QualificationState> T24KDevice::get_qualification_states() { return {}; }
std::string T24KDevice::get_software_platform() { return "t24k-software"; }

}  // namespace kx::device::incubator
