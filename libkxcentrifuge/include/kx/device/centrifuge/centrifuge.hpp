#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kx/device/centrifuge/exceptions.hpp"

namespace kx::device::centrifuge {

/// Actual or target speed; both -1 when a legacy exchange failed.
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
/// A temperature standing for no reading.
constexpr double kNoTemperature = -274.0;

/// One connected centrifuge, whatever its protocol generation.
class ICentrifuge {
 public:
  virtual ~ICentrifuge() = default;

  virtual std::string getType() = 0;
  virtual std::string getDeviceClass() = 0;
  virtual std::string getTypename() = 0;
  virtual std::string getSerial() = 0;
  virtual bool setSerial(const std::string& serial) = 0;
  virtual std::string getHwRevision() = 0;
  virtual std::string getSwRevision() = 0;
  virtual bool isMachineRunning() = 0;
  virtual bool getErrorStatus() = 0;
  virtual SpeedPair getSpeed() = 0;
  virtual std::int32_t getSpeedMode() = 0;
  virtual SpeedPair getSpeedTarget() = 0;
  virtual std::int32_t getLidStatus() = 0;
  virtual bool featureTemperatureEnabled() = 0;
  virtual double getTemp() = 0;
  virtual double getTempTarget() = 0;
  virtual std::chrono::seconds getRuntime() = 0;
  virtual std::chrono::seconds getRuntimeTarget() = 0;
  virtual std::chrono::seconds getTotalOperationTime() = 0;
  virtual bool setRpm(std::int32_t rpm) = 0;
  virtual bool setRcf(std::int32_t rcf) = 0;
  virtual bool setRuntime(const std::chrono::seconds& time) = 0;
  virtual bool setTemp(double temperature) = 0;
  virtual std::int32_t closeLid() = 0;
  virtual std::int32_t openLid() = 0;
  virtual bool startExecution() = 0;
  virtual bool stopExecution() = 0;
  virtual std::uint32_t getTotalOperationCycles() = 0;
  virtual std::vector<ErrorEntry> getLastErrors() = 0;
  virtual RangeU16 getRPMRange() = 0;
  virtual RangeU16 getRCFRange() = 0;
  virtual RuntimeRange getRuntimeRange() = 0;
  virtual RangeS16 getTemperatureRange() = 0;
  virtual RangeU16 getRadiusRange() = 0;
  virtual bool isFastCoolActive() = 0;
  virtual bool getOpenLedState() = 0;
  virtual std::int32_t getMachineState() = 0;
};

}  // namespace kx::device::centrifuge
