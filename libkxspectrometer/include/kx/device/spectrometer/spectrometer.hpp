#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/spectrometer/exceptions.hpp"

namespace kx::device::spectrometer {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// Model codes of the spectrometers, compared with get_device_type's text; each unit that
/// includes this header has its own copy.
const std::vector<std::string> MODELS{"3466", "3469", "3463", "3461"};
/// The kinetic and the fluorescence model.
inline constexpr const char* KINETIC_MODEL = "3463";
inline constexpr const char* FLUORESCENCE_MODEL = "3461";

/// One spectrometer. Every operation but the two constants is one call to the instrument.
/// Failures: SpectrometerConnectionException (no answer in time, or a fault, also for a method
/// the firmware lacks), SpectrometerResponseException (a reply of the wrong kind or malformed
/// content), both naming the XML-RPC method.
class ISpectrometer {
 public:
  /// The instrument's self-test result code, taken over unchanged.
  enum SelftestResult : std::int32_t {};

  virtual ~ISpectrometer() = default;

  /// Model code as decimal text (compared with MODELS).
  virtual std::string get_device_type() = 0;
  /// Model name.
  virtual std::string get_device_name() = 0;
  virtual std::string get_serial_number() = 0;
  /// Whether the model code is the kinetic model's (one call).
  virtual bool is_kinetic() = 0;
  /// Whether the model code is the fluorescence model's (one call).
  virtual bool is_fluorescence() = 0;
  /// Whether temperature control is active.
  virtual bool is_temperature_enabled() = 0;
  /// Ambient temperature, °C.
  virtual double get_ambient_temperature() = 0;
  /// Chamber temperature, °C.
  virtual double get_temperature() = 0;
  /// Temperature set point, °C.
  virtual double get_temperature_sp() = 0;
  /// Set-point range (lower, upper), °C: (20.0, 42.0) without a call; never fails.
  virtual std::pair<double, double> get_temperature_range() = 0;
  /// User-defined name; empty when none is set.
  virtual std::string get_nickname() = 0;
  /// The instrument's answer: true when it stored the name.
  virtual bool set_nickname(const std::string& name) = 0;
  /// The instrument's clock in the gateway's time zone; one second before the epoch when the
  /// calendar time cannot be represented.
  virtual TimePoint get_date() = 0;
  /// Identifier of the mainboard assembly.
  virtual std::string get_mainboard_pcbaid() = 0;
  /// Identifier of the LIS board assembly.
  virtual std::string get_lis_pcbaid() = 0;
  /// Identifier of the IXU board assembly.
  virtual std::string get_ixu_pcbaid() = 0;
  /// The filter set's first two texts.
  virtual std::pair<std::string, std::string> get_filter_set_number() = 0;
  /// Name of the loaded method; empty when none is loaded.
  virtual std::string get_loaded_method() = 0;
  /// Flashes so far, truncated (0 for a negative count, the largest value beyond the range).
  virtual std::uint64_t get_flash_count() = 0;
  /// Flashes the lamp is made for: 1,000,000,000 without a call; never fails.
  virtual std::uint64_t get_max_flashes() = 0;
  /// Offset of the instrument's clock from UTC, minutes.
  virtual std::chrono::minutes get_utc_offset() = 0;
  /// Self-test interval, hours (the instrument gives days).
  virtual std::chrono::hours get_selftest_interval() = 0;
  /// Date of the last self-test, as get_date.
  virtual TimePoint get_selftest_date() = 0;
  /// Four dot-separated numbers, e.g. "2.10.0.7".
  virtual std::string get_software_version() = 0;
  /// Texts of the fluorescence unit, in reply order.
  virtual std::vector<std::string> get_fluorescence_info() = 0;
  /// (test name, result) of every well-formed entry, in reply order; never fails on content.
  virtual std::vector<std::pair<std::string, SelftestResult>> get_selftest_result() = 0;
  /// (name, date) of every well-formed entry, in reply order; never fails on content.
  virtual std::vector<std::pair<std::string, TimePoint>> get_calibration_date() = 0;
  /// Key to its texts; a later entry replaces an earlier one with the same key.
  virtual std::map<std::string, std::vector<std::string>> get_hw_info() = 0;
};

}  // namespace kx::device::spectrometer
