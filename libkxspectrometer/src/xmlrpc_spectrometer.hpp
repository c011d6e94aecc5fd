/*
 * Declares the XML-RPC transport behind SpectrometerDevice. One xmlrpc::Client per object, built
 * from host, port and a per-call time-out, carries all of its calls. execute is public so
 * SpectrometerDevice can pass raw calls through once its dynamic_cast has found this type. The
 * private ask helper serves the getters that take no parameters. Each object holds its own client,
 * so separate instances share no member state.
 */
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <string>

#include "kx/device/spectrometer/spectrometer.hpp"
#include "kx/device/xmlrpc/timed_call.hpp"

namespace kx::device::spectrometer {

/// The spectrometer over XML-RPC: every operation but the two constants is one call.
class XmlRpcSpectrometer : public ISpectrometer {
 public:
  // The time-out defaults to xmlrpc::CALL_TIMEOUT, and the two-argument open_spectrometer relies
  // on this default.
  XmlRpcSpectrometer(const std::string& host, uint16_t port, std::chrono::milliseconds timeout = xmlrpc::CALL_TIMEOUT);
  ~XmlRpcSpectrometer() override;

  XmlRpc::XmlRpcValue execute(const std::string& method, const XmlRpc::XmlRpcValue::Type& expected,
                              const XmlRpc::XmlRpcValue& params);

  std::string get_device_type() override;
  std::string get_device_name() override;
  std::string get_serial_number() override;
  bool is_kinetic() override;
  bool is_fluorescence() override;
  bool is_temperature_enabled() override;
  double get_ambient_temperature() override;
  double get_temperature() override;
  double get_temperature_sp() override;
  std::pair<double, double> get_temperature_range() override;
  std::string get_nickname() override;
  bool set_nickname(const std::string& name) override;
  TimePoint get_date() override;
  std::string get_mainboard_pcbaid() override;
  std::string get_lis_pcbaid() override;
  std::string get_ixu_pcbaid() override;
  std::pair<std::string, std::string> get_filter_set_number() override;
  std::string get_loaded_method() override;
  std::uint64_t get_flash_count() override;
  std::uint64_t get_max_flashes() override;
  std::chrono::minutes get_utc_offset() override;
  std::chrono::hours get_selftest_interval() override;
  TimePoint get_selftest_date() override;
  std::string get_software_version() override;
  std::vector<std::string> get_fluorescence_info() override;
  std::vector<std::pair<std::string, SelftestResult>> get_selftest_result() override;
  std::vector<std::pair<std::string, TimePoint>> get_calibration_date() override;
  std::map<std::string, std::vector<std::string>> get_hw_info() override;

 private:
  /// One call without parameters.
  XmlRpc::XmlRpcValue ask(const std::string& method, XmlRpc::XmlRpcValue::Type expected);

  // The only member; every call this object makes goes through it.
  xmlrpc::Client client;
};

}  // namespace kx::device::spectrometer
