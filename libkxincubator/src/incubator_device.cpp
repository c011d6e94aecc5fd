/*
 * Chooses an incubator implementation from connection words and forwards the whole IIncubator
 * interface to it. connection_form joins the words with blanks and matches the text against
 * patterns: a /dev/ttyUSB path means Orlenta, and an IPv4 address with port 8080 or 1001 means
 * H417 or T24k. The open_ helpers construct the device, probe it with test_connection and turn
 * connection failures into DeviceConnectionClosed. IncubatorDevice holds the result and forwards
 * each call to it with no locking or caching.
 */
#include "kx/device/incubator/incubator_device.hpp"

#include <arpa/inet.h>

#include <boost/exception/exception.hpp>
#include <boost/system/system_error.hpp>
#include <regex>

#include "kx/device/incubator/h417_device.hpp"
#include "kx/device/incubator/orlenta_device.hpp"
#include "kx/device/incubator/t24k_device.hpp"

namespace kx::device::incubator {

namespace {

// Longest joined text the patterns are tried on.
constexpr std::size_t max_joined = 4096;
// Not anchored to digits alone: the unescaped dots match any character and the runs of digits may
// be empty. The is_ipv4 check below decides instead.
const std::string network_head = R"(\d*.\d*.\d*.\d*\s)";
// The joined text ends in a blank, so this needs at least one word after the path. Exactly one
// character must follow ttyUSB: "/dev/ttyUSB0 19200 " matches, and a path ending in ttyUSB10 does
// not.
const std::regex orlenta_pattern(R"(/dev/ttyUSB.\s.*\s.*)");
const std::regex h417_pattern(network_head + "8080" + R"(\s)");
const std::regex t24k_pattern(network_head + "1001" + R"(\s)");

// True only for dotted-quad text that inet_pton accepts, so "1a2b3c4 8080" passes the pattern but
// fails here.
bool is_ipv4(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

}  // namespace

// Empty input joins to the empty text, matches nothing and gives none. The check stops as soon as
// the joined text passes max_joined, so the patterns never run on longer text. at(0) is reached
// only after a match, which needs at least one word.
ConnectionForm connection_form(const std::vector<std::string>& connection) {
  std::string joined;
  for (const auto& text : connection) {
    joined += text;
    joined += ' ';
    if (joined.size() > max_joined) return ConnectionForm::none;
  }
  if (std::regex_match(joined, orlenta_pattern)) return ConnectionForm::orlenta;
  // The address must be one an IPv4 socket takes, not just four runs of digits.
  if (std::regex_match(joined, h417_pattern)) return is_ipv4(connection.at(0)) ? ConnectionForm::h417 : ConnectionForm::none;
  if (std::regex_match(joined, t24k_pattern)) return is_ipv4(connection.at(0)) ? ConnectionForm::t24k : ConnectionForm::none;
  return ConnectionForm::none;
}

namespace {

// Opening failures (boost system_error, or any boost::exception) and a failed probe all become the
// same DeviceConnectionClosed. Other exceptions pass unchanged.
std::unique_ptr<IIncubator> open_orlenta(const std::vector<std::string>& connection,
                                         std::chrono::milliseconds serial_timeout) {
  try {
    auto device = std::make_unique<OrlentaDevice>(connection.at(0), serial_timeout);
    if (!device->test_connection()) throw DeviceConnectionClosed("Could not connect to Orlenta device");
    return device;
  } catch (const boost::system::system_error&) {
    throw DeviceConnectionClosed("Could not connect to Orlenta device");
  } catch (const boost::exception&) {
    throw DeviceConnectionClosed("Could not connect to Orlenta device");
  }
}

// Only JsonRpcError, from the transport or the protocol, is turned into DeviceConnectionClosed.
// Reply faults such as CommunicationError pass unchanged.
std::unique_ptr<IIncubator> open_h417(const std::vector<std::string>& connection) {
  try {
    auto device = std::make_unique<H417Device>(connection.at(0), connection.at(1));
    if (!device->test_connection()) throw DeviceConnectionClosed("Could not connect to H417 device");
    return device;
  } catch (const JsonRpcError&) {
    throw DeviceConnectionClosed("Could not connect to H417 device");
  }
}

// Through connection_form the port is always "1001". Called directly, std::stoi may throw on bad
// text, and ports above 65535 wrap in the cast: 65537 becomes 1. A refused connection throws from
// the T24KDevice constructor.
std::unique_ptr<IIncubator> open_t24k(const std::vector<std::string>& connection) {
  const int port = std::stoi(connection.at(1));
  auto device = std::make_unique<T24KDevice>(connection.at(0), static_cast<unsigned short>(port));
  if (!device->test_connection()) throw DeviceConnectionClosed("Could not connect to T24k device");
  return device;
}

}  // namespace

// The first device that matches the form is opened at once; a form of none throws
// IncubatorException.
std::unique_ptr<IIncubator> open_incubator(const std::vector<std::string>& connection,
                                           std::chrono::milliseconds serial_timeout) {
  switch (connection_form(connection)) {
    case ConnectionForm::orlenta: return open_orlenta(connection, serial_timeout);
    case ConnectionForm::h417: return open_h417(connection);
    case ConnectionForm::t24k: return open_t24k(connection);
    case ConnectionForm::none: break;
  }
  throw IncubatorException("The connection must be either '/dev/ttyUSBx' or 'ip-address port'");
}

// Opens and probes the device during construction, so a constructed object always holds a tested
// connection.
IncubatorDevice::IncubatorDevice(const std::vector<std::string>& connection,
                                 std::chrono::milliseconds serial_timeout)
    : device(open_incubator(connection, serial_timeout)) {}

// Used as is, without a probe. Every forwarding call dereferences it, so it must not be null.
IncubatorDevice::IncubatorDevice(std::unique_ptr<IIncubator> implementation) : device(std::move(implementation)) {}

IncubatorDevice::~IncubatorDevice() = default;

// These skip connection_form and go straight to one type. The assignment runs only after the open
// returns, so a failure leaves the current device in place, and success destroys the old one.
void IncubatorDevice::init_orlenta_device(const std::vector<std::string>& connection,
                                          std::chrono::milliseconds serial_timeout) {
  device = open_orlenta(connection, serial_timeout);
}

void IncubatorDevice::init_h417_device(const std::vector<std::string>& connection) { device = open_h417(connection); }

void IncubatorDevice::init_t24k_device(const std::vector<std::string>& connection) { device = open_t24k(connection); }

// Pure forwarding follows: results, exceptions and thread-safety are those of the held device.
ControllerState IncubatorDevice::get_temperature_controller_state() { return device->get_temperature_controller_state(); }
double IncubatorDevice::get_temperature_pv() { return device->get_temperature_pv(); }
double IncubatorDevice::get_temperature_sp() { return device->get_temperature_sp(); }
bool IncubatorDevice::set_temperature_sp(double value) { return device->set_temperature_sp(value); }
ValueRange IncubatorDevice::get_temperature_range() { return device->get_temperature_range(); }
ValueRange IncubatorDevice::get_temperature_alarm_range() { return device->get_temperature_alarm_range(); }
AlarmState IncubatorDevice::get_temperature_alarm_state() { return device->get_temperature_alarm_state(); }
bool IncubatorDevice::feature_co2_installed() { return device->feature_co2_installed(); }
ControllerState IncubatorDevice::get_co2_controller_state() { return device->get_co2_controller_state(); }
std::optional<SensorState> IncubatorDevice::get_co2_sensor_state() { return device->get_co2_sensor_state(); }
double IncubatorDevice::get_co2_pv() { return device->get_co2_pv(); }
double IncubatorDevice::get_co2_sp() { return device->get_co2_sp(); }
bool IncubatorDevice::set_co2_sp(double value) { return device->set_co2_sp(value); }
ValueRange IncubatorDevice::get_co2_range() { return device->get_co2_range(); }
ValueRange IncubatorDevice::get_co2_alarm_range() { return device->get_co2_alarm_range(); }
AlarmState IncubatorDevice::get_co2_alarm_state() { return device->get_co2_alarm_state(); }
bool IncubatorDevice::feature_o2_installed() { return device->feature_o2_installed(); }
ControllerState IncubatorDevice::get_o2_controller_state() { return device->get_o2_controller_state(); }
double IncubatorDevice::get_o2_pv() { return device->get_o2_pv(); }
double IncubatorDevice::get_o2_sp() { return device->get_o2_sp(); }
bool IncubatorDevice::set_o2_sp(double value) { return device->set_o2_sp(value); }
ValueRange IncubatorDevice::get_o2_range() { return device->get_o2_range(); }
ValueRange IncubatorDevice::get_o2_alarm_range() { return device->get_o2_alarm_range(); }
AlarmState IncubatorDevice::get_o2_alarm_state() { return device->get_o2_alarm_state(); }
bool IncubatorDevice::feature_rh_installed() { return device->feature_rh_installed(); }
ControllerState IncubatorDevice::get_rh_controller_state() { return device->get_rh_controller_state(); }
ValueRange IncubatorDevice::get_rh_alarm_range() { return device->get_rh_alarm_range(); }
double IncubatorDevice::get_rh_pv() { return device->get_rh_pv(); }
AlarmState IncubatorDevice::get_rh_alarm_state() { return device->get_rh_alarm_state(); }
bool IncubatorDevice::feature_humidity_tray_sensor_installed() { return device->feature_humidity_tray_sensor_installed(); }
bool IncubatorDevice::is_humidity_tray_empty() { return device->is_humidity_tray_empty(); }
bool IncubatorDevice::feature_agitation_installed() { return device->feature_agitation_installed(); }
ControllerState IncubatorDevice::get_agitation_controller_state() { return device->get_agitation_controller_state(); }
ValueRange IncubatorDevice::get_agitation_range() { return device->get_agitation_range(); }
ValueRange IncubatorDevice::get_agitation_alarm_range() { return device->get_agitation_alarm_range(); }
std::chrono::minutes IncubatorDevice::get_agitation_timer_sp() { return device->get_agitation_timer_sp(); }
std::chrono::minutes IncubatorDevice::get_agitation_timer_pv() { return device->get_agitation_timer_pv(); }
double IncubatorDevice::get_agitation_pv() { return device->get_agitation_pv(); }
double IncubatorDevice::get_agitation_sp() { return device->get_agitation_sp(); }
AlarmState IncubatorDevice::get_agitation_alarm_state() { return device->get_agitation_alarm_state(); }
bool IncubatorDevice::is_door_open() { return device->is_door_open(); }
std::chrono::seconds IncubatorDevice::get_door_open_time_alarm() { return device->get_door_open_time_alarm(); }
bool IncubatorDevice::get_door_alarm_state() { return device->get_door_alarm_state(); }
std::chrono::seconds IncubatorDevice::get_alarm_delay_after_door_open() { return device->get_alarm_delay_after_door_open(); }
std::string IncubatorDevice::get_software_version() { return device->get_software_version(); }
bool IncubatorDevice::set_serial_number(const std::string& serial) { return device->set_serial_number(serial); }
std::string IncubatorDevice::get_type() { return device->get_type(); }
std::string IncubatorDevice::get_typename() { return device->get_typename(); }
std::string IncubatorDevice::get_serial_number() { return device->get_serial_number(); }
bool IncubatorDevice::test_connection() { return device->test_connection(); }
bool IncubatorDevice::set_nickname(const std::string& nickname) { return device->set_nickname(nickname); }
std::optional<std::string> IncubatorDevice::get_nickname() { return device->get_nickname(); }
std::optional<TimePoint> IncubatorDevice::get_date() { return device->get_date(); }
std::vector<Event> IncubatorDevice::get_events() { return device->get_events(); }
std::optional<DeviceState> IncubatorDevice::get_device_state() { return device->get_device_state(); }
std::vector<QualificationState> IncubatorDevice::get_qualification_states() { return device->get_qualification_states(); }
std::string IncubatorDevice::get_software_platform() { return device->get_software_platform(); }

}  // namespace kx::device::incubator
