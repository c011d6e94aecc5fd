#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kx/device/spectrometer/spectrometer.hpp"

namespace kx::device::spectrometer {

class XmlRpcSpectrometer;

/// The transport for a spectrometer at host and port: the XML-RPC client (10 s per call, the
/// client library's default request path). Does not contact the instrument.
std::unique_ptr<ISpectrometer> open_spectrometer(const std::string& host, const uint16_t& port);
/// The same with another time per call.
std::unique_ptr<ISpectrometer> open_spectrometer(const std::string& host, const uint16_t& port,
                                                 std::chrono::milliseconds call_timeout);

/// The entry of the spectrometer library: owns one implementation and forwards every operation
/// to it. Not for concurrent use; separate objects are independent.
class SpectrometerDevice : public ISpectrometer {
 public:
  /// The XML-RPC transport of open_spectrometer; no traffic until the first call.
  SpectrometerDevice(const std::string& host, const uint16_t& port);
  explicit SpectrometerDevice(std::unique_ptr<ISpectrometer> implementation);
  ~SpectrometerDevice() override = default;
  SpectrometerDevice(const SpectrometerDevice&) = delete;
  SpectrometerDevice& operator=(const SpectrometerDevice&) = delete;

  /// One call; the reply when it has the expected kind. SpectrometerConnectionException also
  /// when the implementation is not the XML-RPC transport.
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
  std::unique_ptr<ISpectrometer> implementation;
  /// The implementation as the XML-RPC transport; null for any other.
  XmlRpcSpectrometer* xmlrpc = nullptr;
};

}  // namespace kx::device::spectrometer
