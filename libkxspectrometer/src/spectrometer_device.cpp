/*
 * Builds the public spectrometer entry point. The free functions create the XML-RPC transport.
 * SpectrometerDevice owns whatever ISpectrometer it is given and forwards each interface call to
 * it, so results and exceptions pass through unchanged. The raw execute path works only when the
 * owned implementation is the XML-RPC transport; the constructor records this once with a
 * dynamic_cast. A test double given to the second constructor therefore still serves the typed
 * operations, but execute on it throws. The host-and-port constructor delegates to
 * open_spectrometer, so both routes end in the same transport.
 */
#include "kx/device/spectrometer/spectrometer_device.hpp"

#include "xmlrpc_spectrometer.hpp"

namespace kx::device::spectrometer {

std::unique_ptr<ISpectrometer> open_spectrometer(const std::string& host, const uint16_t& port) {
  // This form takes the transport constructor's default time-out. Changing that default therefore
  // changes every device opened here and every device built by the host-and-port constructor.
  return std::make_unique<XmlRpcSpectrometer>(host, port);
}

std::unique_ptr<ISpectrometer> open_spectrometer(const std::string& host, const uint16_t& port,
                                                 std::chrono::milliseconds call_timeout) {
  return std::make_unique<XmlRpcSpectrometer>(host, port, call_timeout);
}

SpectrometerDevice::SpectrometerDevice(const std::string& host, const uint16_t& port)
    : SpectrometerDevice(open_spectrometer(host, port)) {}

// Initialisation order matters here. implementation is declared before xmlrpc, so the cast runs
// after the member already holds the moved pointer. The parameter is empty after the move, which
// is why the cast reads this->implementation and not the parameter.
SpectrometerDevice::SpectrometerDevice(std::unique_ptr<ISpectrometer> implementation)
    : implementation(std::move(implementation)),
      xmlrpc(dynamic_cast<XmlRpcSpectrometer*>(this->implementation.get())) {}

XmlRpc::XmlRpcValue SpectrometerDevice::execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                                                const XmlRpc::XmlRpcValue& params) {
  // Two cases give a null pointer here: an implementation of another kind, or a null
  // implementation, since a dynamic_cast of null yields null. Both are reported as a connection
  // failure named after the requested method, and the transport is never reached.
  if (xmlrpc == nullptr) throw SpectrometerConnectionException(method);
  return xmlrpc->execute(method, expected, params);
}

// clang-format off
std::string SpectrometerDevice::get_device_type() { return implementation->get_device_type(); }
// Each forwarder dereferences implementation without a check. The object must therefore hold a
// non-null implementation before any typed operation is called.
std::string SpectrometerDevice::get_device_name() { return implementation->get_device_name(); }
std::string SpectrometerDevice::get_serial_number() { return implementation->get_serial_number(); }
bool SpectrometerDevice::is_kinetic() { return implementation->is_kinetic(); }
bool SpectrometerDevice::is_fluorescence() { return implementation->is_fluorescence(); }
bool SpectrometerDevice::is_temperature_enabled() { return implementation->is_temperature_enabled(); }
double SpectrometerDevice::get_ambient_temperature() { return implementation->get_ambient_temperature(); }
double SpectrometerDevice::get_temperature() { return implementation->get_temperature(); }
double SpectrometerDevice::get_temperature_sp() { return implementation->get_temperature_sp(); }
std::pair<double, double> SpectrometerDevice::get_temperature_range() { return implementation->get_temperature_range(); }
std::string SpectrometerDevice::get_nickname() { return implementation->get_nickname(); }
bool SpectrometerDevice::set_nickname(const std::string& name) { return implementation->set_nickname(name); }
TimePoint SpectrometerDevice::get_date() { return implementation->get_date(); }
std::string SpectrometerDevice::get_mainboard_pcbaid() { return implementation->get_mainboard_pcbaid(); }
std::string SpectrometerDevice::get_lis_pcbaid() { return implementation->get_lis_pcbaid(); }
std::string SpectrometerDevice::get_ixu_pcbaid() { return implementation->get_ixu_pcbaid(); }
std::pair<std::string, std::string> SpectrometerDevice::get_filter_set_number() { return implementation->get_filter_set_number(); }
std::string SpectrometerDevice::get_loaded_method() { return implementation->get_loaded_method(); }
std::uint64_t SpectrometerDevice::get_flash_count() { return implementation->get_flash_count(); }
std::uint64_t SpectrometerDevice::get_max_flashes() { return implementation->get_max_flashes(); }
std::chrono::minutes SpectrometerDevice::get_utc_offset() { return implementation->get_utc_offset(); }
std::chrono::hours SpectrometerDevice::get_selftest_interval() { return implementation->get_selftest_interval(); }
TimePoint SpectrometerDevice::get_selftest_date() { return implementation->get_selftest_date(); }
std::string SpectrometerDevice::get_software_version() { return implementation->get_software_version(); }
std::vector<std::string> SpectrometerDevice::get_fluorescence_info() { return implementation->get_fluorescence_info(); }
std::vector<std::pair<std::string, ISpectrometer::SelftestResult>> SpectrometerDevice::get_selftest_result() { return implementation->get_selftest_result(); }
std::vector<std::pair<std::string, TimePoint>> SpectrometerDevice::get_calibration_date() { return implementation->get_calibration_date(); }
std::map<std::string, std::vector<std::string>> SpectrometerDevice::get_hw_info() { return implementation->get_hw_info(); }
// clang-format on

}  // namespace kx::device::spectrometer
