/*
 * Each getter is a comma expression: call() runs first with the XML-RPC name, counting it and
 * possibly throwing, and only then is the member returned, so a faulted getter never hands back
 * its value. A name in wrong_kind makes call() throw SpectrometerResponseException instead,
 * standing for a reply of the wrong kind. get_temperature_range and get_max_flashes never pass
 * through call(), so they are never counted and cannot be faulted. Tests change a reading by
 * assigning its member between build() and pass().
 */
#pragma once

// A spectrometer in memory for the mapping tests: every reading is a member the test sets; a
// method named in `missing` throws SpectrometerConnectionException as older firmware's fault
// does. Each call is counted under its XML-RPC method name.

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/spectrometer/spectrometer.hpp"

namespace kx::device::spectrometer::test {

class FakeSpectrometer : public ISpectrometer {
 public:
  // Default model code; is_kinetic and is_fluorescence compare it with KINETIC_MODEL and
  // FLUORESCENCE_MODEL, so a test picks which parts the mapping builds by setting it before
  // build().
  std::string type = "3463";
  std::string name = "plate reader";
  std::string serial = "SPM000000001";
  std::string nickname = "Reader 1";
  /// The answer to set_nickname; a true answer also stores the name.
  bool accepts_nickname = true;
  // Every text handed to set_nickname, in order, accepted or refused; a faulted setUserDefinedName
  // throws before anything is added here.
  std::vector<std::string> written_nicknames;
  // 24 × 365 × 54 hours after the TimePoint epoch, leap days ignored; the mapping fixture replaces
  // it with the simulated clock's time.
  TimePoint date = TimePoint(std::chrono::hours(24 * 365 * 54));
  std::string software = "2.10.0.7";
  std::string mainboard = "MB-1";
  std::string lis = "LIS-1";
  std::string ixu = "IXU-1";
  std::string method;
  std::uint64_t flashes = 123;
  bool temperature_control = true;
  double temperature = 36.5;
  double set_point = 37.0;
  std::chrono::minutes utc_offset{-120};
  std::chrono::hours selftest_interval{168};
  TimePoint selftest_date = TimePoint(std::chrono::hours(24 * 365 * 53));
  std::vector<std::string> fluorescence{"FU-1", "rev B", "x", "HW-3", "SW-4", "FSN-5"};
  std::vector<std::pair<std::string, SelftestResult>> selftests{{"Lamp", SelftestResult(3)}};
  std::vector<std::pair<std::string, TimePoint>> calibrations{
      {"Wavelength", TimePoint(std::chrono::hours(24 * 365 * 52))}};
  std::set<std::string> missing;
  /// Methods whose reply is of the wrong kind (SpectrometerResponseException).
  std::set<std::string> wrong_kind;
  // Counts per XML-RPC name, so get_device_type, is_kinetic and is_fluorescence all add to the one
  // getDeviceType counter.
  std::map<std::string, int> calls;

  std::string get_device_type() override { return call("getDeviceType"), type; }
  std::string get_device_name() override { return call("getDeviceName"), name; }
  std::string get_serial_number() override { return call("getSerialNumber"), serial; }
  bool is_kinetic() override { return call("getDeviceType"), type == KINETIC_MODEL; }
  bool is_fluorescence() override { return call("getDeviceType"), type == FLUORESCENCE_MODEL; }
  bool is_temperature_enabled() override { return call("isTemperatureControlActive"), temperature_control; }
  // Fixed at 22.0 with no member to change it, though the call can still be faulted.
  double get_ambient_temperature() override { return call("getAmbientTemperature"), 22.0; }
  double get_temperature() override { return call("getTemperature"), temperature; }
  double get_temperature_sp() override { return call("getTemperatureSetpoint"), set_point; }
  // Like get_max_flashes, this skips call(), so it never appears in calls.
  std::pair<double, double> get_temperature_range() override { return {20.0, 42.0}; }
  std::string get_nickname() override { return call("getUserDefinedName"), nickname; }
  // call() comes first, so a missing or wrong-kind setUserDefinedName throws before the text is
  // recorded or stored; otherwise the text is recorded even when refused.
  bool set_nickname(const std::string& text) override {
    call("setUserDefinedName");
    written_nicknames.push_back(text);
    if (accepts_nickname) {
      nickname = text;
    }
    return accepts_nickname;
  }
  TimePoint get_date() override { return call("getDate"), date; }
  std::string get_mainboard_pcbaid() override { return call("getMainboardPCBAID"), mainboard; }
  std::string get_lis_pcbaid() override { return call("getLISPCBAID"), lis; }
  std::string get_ixu_pcbaid() override { return call("getIXUPCBAID"), ixu; }
  std::pair<std::string, std::string> get_filter_set_number() override {
    return call("getFilterSetNumber"), std::pair<std::string, std::string>{"FS-1", "FS-2"};
  }
  std::string get_loaded_method() override { return call("getLoadedMethod"), method; }
  std::uint64_t get_flash_count() override { return call("getFlashCount"), flashes; }
  std::uint64_t get_max_flashes() override { return 1000000000u; }
  std::chrono::minutes get_utc_offset() override { return call("getUTCOffsetMinutes"), utc_offset; }
  std::chrono::hours get_selftest_interval() override { return call("getSelftestInterval"), selftest_interval; }
  TimePoint get_selftest_date() override { return call("getSelftestDate"), selftest_date; }
  std::string get_software_version() override { return call("getSoftwareVersion"), software; }
  std::vector<std::string> get_fluorescence_info() override { return call("getFluorescenceUnitInfo"), fluorescence; }
  std::vector<std::pair<std::string, SelftestResult>> get_selftest_result() override {
    return call("getSelftestResult"), selftests;
  }
  std::vector<std::pair<std::string, TimePoint>> get_calibration_date() override {
    return call("getCalibrationDate"), calibrations;
  }
  std::map<std::string, std::vector<std::string>> get_hw_info() override {
    call("getHWInfo");
    // Answers an empty map once the call is counted, whatever the members hold.
    return {};
  }

  /// The calls counted so far, over every method.
  int total_calls() const {
    int total = 0;
    for (const auto& [method_name, count] : calls) {
      total += count;
    }
    return total;
  }

 private:
  // Counts before checking, so a call that throws still shows in calls; missing is tested first,
  // so a name in both sets gives the connection exception.
  void call(const std::string& method_name) {
    ++calls[method_name];
    if (missing.count(method_name)) {
      throw SpectrometerConnectionException(method_name);
    }
    if (wrong_kind.count(method_name)) {
      throw SpectrometerResponseException(method_name);
    }
  }
};

}  // namespace kx::device::spectrometer::test
