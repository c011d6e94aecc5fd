/*
 * Implements the spectrometer interface as one XML-RPC call per operation; the fixed temperature
 * range and lamp life make no call. execute is the single way out to the client. It maps each call
 * outcome to one of the two exceptions, then requires the expected reply kind, so every getter can
 * cast the reply without further checks. Scalars are cast here, while structured replies go to the
 * records converters, which check their contents. is_kinetic and is_fluorescence each make their
 * own getDeviceType call, so two checks cost two round trips.
 */
#include "xmlrpc_spectrometer.hpp"

#include "spectrometer_records.hpp"

namespace kx::device::spectrometer {

using Type = XmlRpc::XmlRpcValue::Type;
using Value = XmlRpc::XmlRpcValue;

namespace {

template <typename T>
T as(Value&& value) {
  // Takes the reply as an rvalue so the temporary returned by ask can be cast directly. The value
  // is copied into the return before that temporary ends.
  return static_cast<T&>(value);
}

}  // namespace

XmlRpcSpectrometer::XmlRpcSpectrometer(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : client(host, port, timeout) {}

XmlRpcSpectrometer::~XmlRpcSpectrometer() = default;

Value XmlRpcSpectrometer::execute(const std::string& method, const Type& expected, const Value& params) {
  Value result;
  // There is no default case. An outcome not listed leaves result untouched and invalid, so the
  // check below turns it into a response exception.
  switch (client.call(method, params, result)) {
    case xmlrpc::Outcome::reply:
      break;
    case xmlrpc::Outcome::malformed:
      throw SpectrometerResponseException(method);
    case xmlrpc::Outcome::fault:  // taken like a lost instrument; older firmware answers one for methods it lacks
    case xmlrpc::Outcome::silent:
    case xmlrpc::Outcome::failed:
      throw SpectrometerConnectionException(method);
  }
  // Together with the kind check, this means a reply of the wrong kind throws here and never
  // reaches a cast. For example, getTemperature answering the int 30 instead of a double throws
  // SpectrometerResponseException.
  if (!result.valid() || result.getType() != expected) throw SpectrometerResponseException(method);
  return result;
}

// A default-constructed Value is passed as the empty parameter list.
Value XmlRpcSpectrometer::ask(const std::string& method, Type expected) { return execute(method, expected, Value()); }

std::string XmlRpcSpectrometer::get_device_type() {
  // The int model code becomes decimal text, so 3463 becomes "3463" and can be compared with the
  // model constants by content.
  return std::to_string(as<int>(ask("getDeviceType", Value::TypeInt)));
}

std::string XmlRpcSpectrometer::get_device_name() { return as<std::string>(ask("getDeviceName", Value::TypeString)); }

std::string XmlRpcSpectrometer::get_serial_number() {
  return as<std::string>(ask("getSerialNumber", Value::TypeString));
}

bool XmlRpcSpectrometer::is_kinetic() { return get_device_type() == KINETIC_MODEL; }

bool XmlRpcSpectrometer::is_fluorescence() { return get_device_type() == FLUORESCENCE_MODEL; }

bool XmlRpcSpectrometer::is_temperature_enabled() {
  return as<bool>(ask("isTemperatureControlActive", Value::TypeBoolean));
}

double XmlRpcSpectrometer::get_ambient_temperature() {
  return as<double>(ask("getAmbientTemperature", Value::TypeDouble));
}

double XmlRpcSpectrometer::get_temperature() { return as<double>(ask("getTemperature", Value::TypeDouble)); }

double XmlRpcSpectrometer::get_temperature_sp() {
  return as<double>(ask("getTemperatureSetpoint", Value::TypeDouble));
}

// These values are fixed, so this never contacts the instrument and cannot throw.
std::pair<double, double> XmlRpcSpectrometer::get_temperature_range() { return {20.0, 42.0}; }

std::string XmlRpcSpectrometer::get_nickname() {
  return as<std::string>(ask("getUserDefinedName", Value::TypeString));
}

bool XmlRpcSpectrometer::set_nickname(const std::string& name) {
  Value params;
  // Indexing the empty Value turns it into a one-element array, which becomes the call's single
  // string parameter.
  params[0] = name;
  // The instrument's boolean is returned as it is. False means the instrument did not store the
  // name; a failed call throws instead.
  return as<bool>(execute("setUserDefinedName", Value::TypeBoolean, params));
}

TimePoint XmlRpcSpectrometer::get_date() {
  // The reply is kept in a named Value because the records functions take a non-const reference.
  Value reply = ask("getDate", Value::TypeDateTime);
  return records::time_point_of(reply);
}

std::string XmlRpcSpectrometer::get_mainboard_pcbaid() {
  return as<std::string>(ask("getMainboardPCBAID", Value::TypeString));
}

std::string XmlRpcSpectrometer::get_lis_pcbaid() { return as<std::string>(ask("getLISPCBAID", Value::TypeString)); }

std::string XmlRpcSpectrometer::get_ixu_pcbaid() { return as<std::string>(ask("getIXUPCBAID", Value::TypeString)); }

std::pair<std::string, std::string> XmlRpcSpectrometer::get_filter_set_number() {
  Value reply = ask("getFilterSetNumber", Value::TypeArray);
  return records::filter_set_from(reply);
}

std::string XmlRpcSpectrometer::get_loaded_method() {
  return as<std::string>(ask("getLoadedMethod", Value::TypeString));
}

std::uint64_t XmlRpcSpectrometer::get_flash_count() {
  // The count arrives as a double and flash_count_of clamps it into the uint64_t range.
  return records::flash_count_of(as<double>(ask("getFlashCount", Value::TypeDouble)));
}

std::uint64_t XmlRpcSpectrometer::get_max_flashes() { return 1000000000; }

std::chrono::minutes XmlRpcSpectrometer::get_utc_offset() {
  return std::chrono::minutes(as<int>(ask("getUTCOffsetMinutes", Value::TypeInt)));
}

std::chrono::hours XmlRpcSpectrometer::get_selftest_interval() {
  // The instrument gives days and they become hours; for example, 7 becomes 168.
  return records::selftest_interval_of(as<int>(ask("getSelftestInterval", Value::TypeInt)));
}

TimePoint XmlRpcSpectrometer::get_selftest_date() {
  Value reply = ask("getSelftestDate", Value::TypeDateTime);
  return records::time_point_of(reply);
}

std::string XmlRpcSpectrometer::get_software_version() {
  Value reply = ask("getSoftwareVersion", Value::TypeArray);
  return records::software_version_from(reply);
}

std::vector<std::string> XmlRpcSpectrometer::get_fluorescence_info() {
  Value reply = ask("getFluorescenceUnitInfo", Value::TypeArray);
  return records::fluorescence_info_from(reply);
}

std::vector<std::pair<std::string, ISpectrometer::SelftestResult>> XmlRpcSpectrometer::get_selftest_result() {
  Value reply = ask("getSelftestResult", Value::TypeArray);
  return records::selftest_results_from(reply);
}

std::vector<std::pair<std::string, TimePoint>> XmlRpcSpectrometer::get_calibration_date() {
  Value reply = ask("getCalibrationDate", Value::TypeArray);
  return records::calibration_dates_from(reply);
}

std::map<std::string, std::vector<std::string>> XmlRpcSpectrometer::get_hw_info() {
  Value reply = ask("getHWInfo", Value::TypeArray);
  return records::hw_info_from(reply);
}

}  // namespace kx::device::spectrometer
