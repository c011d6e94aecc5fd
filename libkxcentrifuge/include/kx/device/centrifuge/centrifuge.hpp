#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kx/device/centrifuge/exceptions.hpp"

namespace kx::device::centrifuge {

/// Actual or target speed.
struct SpeedPair {
  std::int32_t rpm = 0;
  std::int32_t rcf = 0;
  bool operator==(const SpeedPair& other) const { return rpm == other.rpm && rcf == other.rcf; }
};

/// A closed range of admissible values.
template <typename T>
struct Range {
  T minimum{};
  T maximum{};
  bool operator==(const Range& other) const {
    return minimum == other.minimum && maximum == other.maximum;
  }
};
using RangeU16 = Range<std::uint16_t>;
using RangeS16 = Range<std::int16_t>;
using RuntimeRange = Range<std::chrono::seconds>;

/// One entry of the centrifuge's error list, bytes in telegram order.
struct ErrorEntry {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::uint8_t third = 0;
  bool operator==(const ErrorEntry& other) const {
    return first == other.first && second == other.second && third == other.third;
  }
};

/// Lid status: 0 closed, 1 open, -1 not determinable.
enum : std::int32_t { kLidClosed = 0, kLidOpen = 1, kLidUnknown = -1 };
/// Lid command result: 1 acknowledged, 0 refused or not supported, 2 already so, -1 not carried out.
enum : std::int32_t { kLidRefused = 0, kLidDone = 1, kLidAlready = 2, kLidFailed = -1 };
/// Speed mode: 0 rpm, 1 rcf, 2 not determinable.
enum : std::int32_t { kModeRpm = 0, kModeRcf = 1, kModeUnknown = 2 };
/// Machine state: 0 idle, 1 running, 2 run finished, 3 not determinable.
enum : std::int32_t { kStateIdle = 0, kStateRunning = 1, kStateFinished = 2, kStateUnknown = 3 };

/// A run-time set point without limit.
constexpr std::chrono::seconds kNoTimeLimit{std::numeric_limits<std::int64_t>::max()};
/// The temperature of a centrifuge without temperature control.
constexpr double kNoTemperature = -274.0;

/// One connected centrifuge, whatever its protocol generation. A line that fails raises
/// DeviceConnectionClosed. A reading without a valid reply raises ProtocolErrorException
/// (FieldMissingException when the reply holds no such field), never a number that stands for
/// the failure; a value set's "not determinable" member and the results of commands and
/// identity reads are named below.
class ICentrifuge {
 public:
  virtual ~ICentrifuge() = default;

  /// The model code, such as "009272"; "" on failure.
  virtual std::string getType() = 0;
  /// The size class of the unit class ("micro", ...); "" when the model is unknown.
  virtual std::string getDeviceClass() = 0;
  /// The model name, such as "Centrifuge 9282 R"; "" when the model is unknown.
  virtual std::string getTypename() = 0;
  /// The serial number; "" on failure.
  virtual std::string getSerial() = 0;
  /// Writes the serial number; false when refused or failed.
  virtual bool setSerial(const std::string& serial) = 0;
  /// The hardware revision text; "" on failure.
  virtual std::string getHwRevision() = 0;
  /// The software revision text; "" on failure.
  virtual std::string getSwRevision() = 0;
  /// Whether the rotor runs; raises on failure.
  virtual bool isMachineRunning() = 0;
  /// Whether the centrifuge reports an error; raises on failure.
  virtual bool getErrorStatus() = 0;
  /// Actual speed in rpm and rcf (×g); raises on failure.
  virtual SpeedPair getSpeed() = 0;
  /// kModeRpm or kModeRcf; raises on failure.
  virtual std::int32_t getSpeedMode() = 0;
  /// Target speed in rpm and rcf (×g); raises on failure.
  virtual SpeedPair getSpeedTarget() = 0;
  /// kLidClosed or kLidOpen; kLidUnknown when the centrifuge reports a lid error; raises on failure.
  virtual std::int32_t getLidStatus() = 0;
  /// Whether the model is refrigerated (has a temperature).
  virtual bool featureTemperatureEnabled() = 0;
  /// Chamber temperature in °C (kNoTemperature without temperature control); raises on failure.
  virtual double getTemp() = 0;
  /// Temperature set point in °C (kNoTemperature without temperature control); raises on failure.
  virtual double getTempTarget() = 0;
  /// Run time so far, 0 when not running; raises on failure.
  virtual std::chrono::seconds getRuntime() = 0;
  /// Run-time set point, kNoTimeLimit for a run without limit; raises on failure.
  virtual std::chrono::seconds getRuntimeTarget() = 0;
  /// Operating time of the centrifuge's life; raises on failure.
  virtual std::chrono::seconds getTotalOperationTime() = 0;
  /// Writes the speed set point in rpm; false when out of range, refused or failed.
  virtual bool setRpm(std::int32_t rpm) = 0;
  /// Writes the speed set point in rcf (×g); false when out of range, refused or failed.
  virtual bool setRcf(std::int32_t rcf) = 0;
  /// Writes the run-time set point; false when out of range, refused or failed.
  virtual bool setRuntime(const std::chrono::seconds& time) = 0;
  /// Writes the temperature set point in °C; false when out of range, refused or failed.
  virtual bool setTemp(double temperature) = 0;
  /// Closes the lid: kLidDone, kLidAlready, kLidRefused, or kLidFailed.
  virtual std::int32_t closeLid() = 0;
  /// Opens the lid: kLidDone, kLidAlready, kLidRefused, or kLidFailed.
  virtual std::int32_t openLid() = 0;
  /// Starts a run; false when refused (error, already running) or failed.
  virtual bool startExecution() = 0;
  /// Stops the run; false when not running or failed.
  virtual bool stopExecution() = 0;
  /// Runs of the centrifuge's life; raises on failure.
  virtual std::uint32_t getTotalOperationCycles() = 0;
  /// The latest errors, newest first; empty when none or not readable.
  virtual std::vector<ErrorEntry> getLastErrors() = 0;
  /// Admissible speed set points in rpm (legacy: the cache of the last range reply that came).
  virtual RangeU16 getRPMRange() = 0;
  /// Admissible speed set points in rcf (×g).
  virtual RangeU16 getRCFRange() = 0;
  /// Admissible run-time set points.
  virtual RuntimeRange getRuntimeRange() = 0;
  /// Admissible temperature set points in °C.
  virtual RangeS16 getTemperatureRange() = 0;
  /// Rotor radius range as the centrifuge reports it.
  virtual RangeU16 getRadiusRange() = 0;
  /// Whether fast cooling runs; raises on failure.
  virtual bool isFastCoolActive() = 0;
  /// Whether the lid-open lamp is lit; raises on failure.
  virtual bool getOpenLedState() = 0;
  /// kStateIdle, kStateRunning or kStateFinished; kStateUnknown for a state the centrifuge reports
  /// that is none of them; raises on failure.
  virtual std::int32_t getMachineState() = 0;
};

}  // namespace kx::device::centrifuge
