/*
 * Stands in for the device in tests: each override returns a public member, read at each call, so
 * a test changes members between passes to drive the mapping. Type and typename are derived from
 * the serial, and the lid name is empty while no lid is attached.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "mixer_mapping.hpp"

namespace kx::gateway::test {

/// A mixer of plain members, read at each call.
class FakeMixer : public MixerReadings {
 public:
  using seconds = std::chrono::seconds;

  // The first four characters are the type; this prefix equals MODEL_C, so by default the unit
  // gets both mixer and timer functions.
  std::string serial = "9608XY1234";
  // Returned as both software revision and version. It is newer than MAINTENANCE_FIRMWARE, so
  // maintenance is written on each pass.
  std::string firmware = "3.5.0.0";
  // Status 0 with programme 0 means idle with no active programme; a nonzero programme with status
  // 1 starts one.
  int status = 0;
  unsigned short programme = 0;
  std::string programme_name = "P1";
  unsigned short step = 1;
  unsigned short steps = 3;
  // The times of lenient exchanges; empty: not read.
  std::optional<seconds> programme_target{seconds(600)};
  std::optional<seconds> programme_runtime{seconds(0)};
  std::optional<seconds> step_target{seconds(120)};
  std::optional<seconds> step_runtime{seconds(0)};
  // Flags by index: step data and step times are shown, but the temperature function (index 3) is
  // not, so it is not created by default.
  device::mixer::StepParameterVisibility visibility{{true, true, false, false, false}};
  seconds operation_time{3600};
  // An interval of 0 takes the path that switches maintenance off; maintenance_next matters only
  // once the interval is nonzero.
  seconds maintenance_interval{0};
  seconds maintenance_next{0};
  SystemError system_error;
  unsigned short step_rpm = 1000;
  int rpm = 0;
  // Applied as the range of both the mixer PV and SP.
  std::tuple<int, int> rpm_range{300, 3000};
  bool block_attached = true;
  std::string block_name = "B1";
  bool temperature_control = true;
  double block_temperature = 25.0;
  double foil_temperature = 22.0;
  double block_target = 25.0;
  // The minimum of 4 lies below block_target, so the SP is written as the target rather than as
  // out of service.
  std::tuple<double, double> temperature_range{4.0, 99.0};
  bool block_alarm_enabled = false;
  double block_alarm_temperature = 100.0;
  unsigned short block_alarm_state = 0;
  bool lid_attached = false;
  // Nonzero, so an attached lid is listed in General.
  unsigned char lid_type = 1;
  std::string lid_name = "L7";
  bool lid_control = false;
  double lid_temperature = 30.0;
  // Lies within LID_SP_RANGE of -10 to 110.
  double lid_target = 105.0;
  bool lid_alarm_enabled = false;
  double lid_alarm_temperature = 110.0;
  unsigned short lid_alarm_state = 0;

  std::string getSerial() override { return serial; }
  // substr(0, 4) yields the whole serial when it is shorter than four characters.
  std::string getType() override { return serial.substr(0, 4); }
  std::string getTypename() override {
    const std::string type = getType();
    // Any type code other than the two named ones falls back to the last name.
    return type == "9608" ? "Pallumer C" : type == "9606" ? "Quillast C" : "Pallumer F";
  }
  std::string getSwRevision() override { return firmware; }
  std::string getHwRevision() override { return "Unknown"; }
  std::string getVersion() override { return firmware; }
  int getStatus() override { return status; }
  unsigned short getCurrentMixingProgrammeId() override { return programme; }
  std::string getCurrentMixingProgramName() override { return programme_name; }
  unsigned short getCurrentStepId() override { return step; }
  unsigned short getCurrentNumberOfSteps() override { return steps; }
  std::optional<seconds> getProgrammeRuntimeTarget() override { return programme_target; }
  std::optional<seconds> getProgrammeRuntime() override { return programme_runtime; }
  std::optional<seconds> getCurrentStepRuntimeTarget() override { return step_target; }
  std::optional<seconds> getCurrentStepRuntime() override { return step_runtime; }
  // Fixed: tests cannot change the runtime range through a member.
  std::tuple<seconds, seconds> getRuntimeRange() override { return {seconds(15), seconds(178200)}; }
  device::mixer::StepParameterVisibility getCurrentProgramStepParameterVisibility() override { return visibility; }
  seconds getTotalOperationTime() override { return operation_time; }
  seconds getMaintenanceInterval() override { return maintenance_interval; }
  seconds getMaintenanceNext() override { return maintenance_next; }
  SystemError getCurrentSystemError() override { return system_error; }
  unsigned short getCurrentStepRpm() override { return step_rpm; }
  int getRpm() override { return rpm; }
  std::tuple<int, int> getBlockRpmRange() override { return rpm_range; }
  bool getBlockAttached() override { return block_attached; }
  std::string getBlockName() override { return block_name; }
  bool isTemperatureControlEnabled() override { return temperature_control; }
  double getBlockTemperature() override { return block_temperature; }
  double getFoilTemperature() override { return foil_temperature; }
  double getBlockTargetTemperature() override { return block_target; }
  std::tuple<double, double> getTemperatureRange() override { return temperature_range; }
  bool getBlockAlarmEnabled() override { return block_alarm_enabled; }
  double getBlockAlarmTemperature() override { return block_alarm_temperature; }
  unsigned short getBlockAlarmState() override { return block_alarm_state; }
  bool getLidAttached() override { return lid_attached; }
  unsigned char getLidType() override { return lid_type; }
  // Empty while detached, so the lid name can only be read while a lid is attached.
  std::string getLidName() override { return lid_attached ? lid_name : ""; }
  bool isLidTemperatureControlEnabled() override { return lid_control; }
  double getLidTemperature() override { return lid_temperature; }
  double getLidTargetTemperature() override { return lid_target; }
  bool getLidAlarmEnabled() override { return lid_alarm_enabled; }
  double getLidAlarmTemperature() override { return lid_alarm_temperature; }
  unsigned short getLidAlarmState() override { return lid_alarm_state; }
};

}  // namespace kx::gateway::test
