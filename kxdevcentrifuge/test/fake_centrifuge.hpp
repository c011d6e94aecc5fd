/*
 * Implements ICentrifuge from public fields that a test sets before or between reads. Readings
 * that change while the device runs go through check under their own method name. Identity texts,
 * the temperature feature flag, the error list and the ranges are returned straight from their
 * fields, so a test cannot make them fail. The defaults describe an idle, refrigerated legacy
 * centrifuge with the lid closed.
 */
#pragma once

// A centrifuge in memory for the mapping tests: every reading is a member the test sets, and a
// reading named in failing raises what the test gave. The mapping only reads, so every setting
// and command fails.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kx/device/centrifuge/centrifuge.hpp"
#include "kx/testsupport/failing_readings.hpp"

namespace kx::device::centrifuge::test {

class FakeCentrifuge : public ICentrifuge, public testsupport::FailingReadings {
 public:
  // These identity defaults equal the ones the program test starts its legacy simulator with: type
  // 009272, the same name and serial, and software revision 02.2.
  std::string type = "009272";
  std::string device_class = "micro";
  std::string type_name = "Centrifuge 9282 R";
  std::string serial = "ZX0123456789";
  std::string hardware_revision = "A1";
  std::string software_revision = "02.2";
  bool running = false;
  bool error = false;
  // Zero speed together with running false gives an idle centrifuge.
  SpeedPair speed{0, 0};
  std::int32_t speed_mode = kModeRpm;
  // 4500 rpm and 1800 rcf are the targets the program test also sets on the simulator.
  SpeedPair speed_target{4500, 1800};
  std::int32_t lid = kLidClosed;
  bool refrigerated = true;
  double temperature = 4.0;
  double temperature_target = 4.0;
  std::chrono::seconds runtime{0};
  std::chrono::seconds runtime_target{600};
  std::chrono::seconds total_operation_time{3600};
  std::vector<ErrorEntry> last_errors;
  RangeU16 rpm_range{100, 15000};
  RangeU16 rcf_range{10, 21000};
  RangeS16 temperature_range{-20, 40};
  bool fast_cool = false;
  std::int32_t machine_state = kStateIdle;

  std::string getType() override { return type; }
  std::string getDeviceClass() override { return device_class; }
  std::string getTypename() override { return type_name; }
  std::string getSerial() override { return serial; }
  bool setSerial(const std::string&) override { return false; }
  std::string getHwRevision() override { return hardware_revision; }
  std::string getSwRevision() override { return software_revision; }
  // The text passed to check is the method's own name, and it is the key a test lists to make this
  // one read fail.
  bool isMachineRunning() override { return check("isMachineRunning", running); }
  bool getErrorStatus() override { return check("getErrorStatus", error); }
  SpeedPair getSpeed() override { return check("getSpeed", speed); }
  std::int32_t getSpeedMode() override { return check("getSpeedMode", speed_mode); }
  SpeedPair getSpeedTarget() override { return check("getSpeedTarget", speed_target); }
  std::int32_t getLidStatus() override { return check("getLidStatus", lid); }
  // This flag does not go through check, so whether the temperature functions exist can never be
  // made to fail.
  bool featureTemperatureEnabled() override { return refrigerated; }
  double getTemp() override { return check("getTemp", temperature); }
  double getTempTarget() override { return check("getTempTarget", temperature_target); }
  std::chrono::seconds getRuntime() override { return check("getRuntime", runtime); }
  std::chrono::seconds getRuntimeTarget() override { return check("getRuntimeTarget", runtime_target); }
  std::chrono::seconds getTotalOperationTime() override { return check("getTotalOperationTime", total_operation_time); }
  bool setRpm(std::int32_t) override { return false; }
  bool setRcf(std::int32_t) override { return false; }
  bool setRuntime(const std::chrono::seconds&) override { return false; }
  bool setTemp(double) override { return false; }
  std::int32_t closeLid() override { return kLidFailed; }
  std::int32_t openLid() override { return kLidFailed; }
  bool startExecution() override { return false; }
  bool stopExecution() override { return false; }
  std::uint32_t getTotalOperationCycles() override { return 0; }
  // The error list is returned as set, with no failure hook.
  std::vector<ErrorEntry> getLastErrors() override { return last_errors; }
  RangeU16 getRPMRange() override { return rpm_range; }
  RangeU16 getRCFRange() override { return rcf_range; }
  // The runtime and radius ranges are value-initialized and not backed by any field.
  RuntimeRange getRuntimeRange() override { return {}; }
  RangeS16 getTemperatureRange() override { return temperature_range; }
  RangeU16 getRadiusRange() override { return {}; }
  bool isFastCoolActive() override { return check("isFastCoolActive", fast_cool); }
  bool getOpenLedState() override { return false; }
  std::int32_t getMachineState() override { return check("getMachineState", machine_state); }
};

}  // namespace kx::device::centrifuge::test
