/*
 * Drives a freezer that speaks a text command protocol. Each query sends one COMMAND to the
 * current slave address over a shared Connection and keeps only the reply's data text, which the
 * protocol parsers turn into numbers, flags or a Status. Device creates the connection and passes
 * copies of the pointer, with the address, to the Temperature, Probe2, Probe3 and Faults helpers
 * it makes, so all of them use the same port. A helper copies the address when it is made, so one
 * made before set_slave_address keeps the old address. Several interface getters return null or
 * fixed values without asking the device.
 */
#include "kx/device/freezer/b4874_device.hpp"

namespace kx::device::freezer::B4874 {

namespace {

// Sends one command with optional data and returns the reply's data field; exceptions from
// exchangeCommand are not caught here.
std::string text_of(Connection& connection, unsigned char address, COMMAND command, const std::string& data = {}) {
  return connection.exchangeCommand(address, command, data).data;
}

float temperature_of(Connection& connection, unsigned char address, COMMAND command) {
  // The reply is read as a base-10 integer, so "-18" gives -18.0f; because stoi reads only the
  // leading integer, "-18.5" also gives -18.0f.
  return static_cast<float>(parse_integer(text_of(connection, address, command)));
}

}  // namespace

// The connection is created here and shared by every helper; slave_address changes only after
// set_slave_address has the new value confirmed.
Device::Device(const std::string& port, PROTOCOL_TYPE type, boost::posix_time::milliseconds timeout,
               unsigned char address)
    : IFreezer(type), slave_address(address), connection(std::make_shared<Connection>(port, type, timeout)) {}

std::string Device::exchange(COMMAND command, const std::string& data) {
  return text_of(*connection, slave_address, command, data);
}

std::string Device::get_serial_number() {
  // Each call reads the serial code from the device again, so this costs one exchange.
  return SerialNumberEncoder::decode_base64_to_serial_number(getSerialCode());
}

std::string Device::get_type() { return SerialNumberEncoder::decode_base64_to_device_type(getSerialCode()); }

std::string Device::get_typename() { return get_type(); }

// Liveness is one STATUS round trip; only DeviceConnectionError and types derived from it become
// false, and any other exception leaves the method.
bool Device::test_connection() {
  try {
    (void)get_status();
    return true;
  } catch (const DeviceConnectionError&) {
    return false;
  }
}

// Each call makes a new helper bound to the slave address as it is at this moment.
std::unique_ptr<ITemperatureControl> Device::get_main_temperature_control() {
  return std::make_unique<Temperature>(connection, slave_address);
}

std::unique_ptr<ISensor> Device::get_probe_2() { return std::make_unique<Probe2>(connection, slave_address); }

std::unique_ptr<ISensor> Device::get_probe_3() { return std::make_unique<Probe3>(connection, slave_address); }

// Null means no such sensor, so callers must check before use; the event buffer below works the
// same way.
std::unique_ptr<ISensor> Device::get_ambient_temperature() { return nullptr; }

std::unique_ptr<IFault> Device::get_fault_state() { return std::make_unique<Faults>(connection, slave_address); }

std::unique_ptr<IEvent> Device::get_event_buffer() { return nullptr; }

// Always false, without querying the device.
bool Device::any_component_error() { return false; }

std::string Device::get_sw_version() { return exchange(COMMAND::SOFTWARE_VERSION); }

std::string Device::getID() { return exchange(COMMAND::IDENTIFICATION); }

std::string Device::getSerialCode() { return exchange(COMMAND::READ_SERIAL_CODE); }

// The write counts as done only when the device echoes back exactly the code text it was sent.
bool Device::set_serial_code(const std::string& code) { return exchange(COMMAND::WRITE_SERIAL_CODE, code) == code; }

bool Device::set_serial_number(const std::string& serial, DEVICE_TYPES type) {
  // Serial and type are packed into one base64 code, so the echo check in set_serial_code decides
  // the result.
  return set_serial_code(SerialNumberEncoder::encode_serial_number_to_base64(serial, type));
}

bool Device::set_slave_address(unsigned char address) {
  // The request still goes to the old address. Address 5 is sent as "5", and the object switches
  // only if the reply reads as 5, so later exchanges and new helpers then use it.
  const std::string reply = exchange(COMMAND::SET_SLAVE_ADDRESS, std::to_string(address));
  if (std::stoi(reply) != address) return false;
  slave_address = address;
  return true;
}

Status Device::get_status() { return parse_status(exchange(COMMAND::STATUS)); }

bool Device::set_control_mode(Control_mode mode) {
  // Every mode except off is sent as "1"; the result is true only when the device reports the same
  // on/off state back.
  const bool on = mode != Control_mode::off;
  return parse_control_mode(exchange(COMMAND::SET_CONTROL_MODE, on ? "1" : "0")) == on;
}

Device::Temperature::Temperature(std::shared_ptr<Connection> connection_, unsigned char address_)
    : connection(std::move(connection_)), address(address_) {}

float Device::Temperature::get_process_value() {
  return temperature_of(*connection, address, COMMAND::READ_TEMPERATURE);
}

// Alarm state and both delays are fixed values, and no exchange happens.
std::uint16_t Device::Temperature::get_alarm_state() { return 0; }

std::chrono::seconds Device::Temperature::get_alarm_delay() { return std::chrono::seconds(0); }

std::chrono::seconds Device::Temperature::get_remote_alarm_delay() { return std::chrono::seconds(0); }

float Device::Temperature::get_low_alarm_limit() {
  return temperature_of(*connection, address, COMMAND::READ_LOW_ALARM_LIMIT);
}

// Reads the low alarm limit, so low warn and low alarm are always equal; the high warn limit below
// likewise reads the high alarm limit.
float Device::Temperature::get_low_warn_limit() { return get_low_alarm_limit(); }

float Device::Temperature::get_high_warn_limit() { return get_high_alarm_limit(); }

float Device::Temperature::get_high_alarm_limit() {
  return temperature_of(*connection, address, COMMAND::READ_HIGH_ALARM_LIMIT);
}

float Device::Temperature::get_set_point() { return temperature_of(*connection, address, COMMAND::READ_SET_POINT); }

// A constant 1, without querying the device.
std::uint16_t Device::Temperature::get_state() { return 1; }

bool Device::Temperature::set_temperature_setpoint(int value) {
  // The value goes out as decimal text, and the reply must be exactly Y or N; Y means accepted,
  // and anything else throws DeviceValueError.
  return parse_yes_no(text_of(*connection, address, COMMAND::WRITE_SET_POINT, std::to_string(value)));
}

bool Device::Temperature::set_high_alarm_limit(int value) {
  return parse_yes_no(text_of(*connection, address, COMMAND::WRITE_HIGH_ALARM_LIMIT, std::to_string(value)));
}

bool Device::Temperature::set_low_alarm_limit(int value) {
  return parse_yes_no(text_of(*connection, address, COMMAND::WRITE_LOW_ALARM_LIMIT, std::to_string(value)));
}

Device::Probe2::Probe2(std::shared_ptr<Connection> connection_, unsigned char address_)
    : connection(std::move(connection_)), address(address_) {}

float Device::Probe2::get_process_value() { return temperature_of(*connection, address, COMMAND::READ_PROBE_2); }

Device::Probe3::Probe3(std::shared_ptr<Connection> connection_, unsigned char address_)
    : connection(std::move(connection_)), address(address_) {}

float Device::Probe3::get_process_value() { return temperature_of(*connection, address, COMMAND::READ_PROBE_3); }

Device::Faults::Faults(std::shared_ptr<Connection> connection_, unsigned char address_)
    : connection(std::move(connection_)), address(address_) {}

std::uint8_t Device::Faults::get_fault() {
  return parse_fault_code(text_of(*connection, address, COMMAND::READ_FAULT_CODE));
}

}  // namespace kx::device::freezer::B4874
