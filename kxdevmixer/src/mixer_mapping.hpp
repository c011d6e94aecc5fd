#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <spdlog/logger.h>

#include "kx/device/mixer/mixer_device.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/version.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::gateway {

/// What the mapping reads of a mixer, named as the front names it (seconds, °C, rpm); the service
/// hands in its front, the tests a fake.
class MixerReadings {
 public:
  using seconds = std::chrono::seconds;
  using SystemError = std::optional<std::pair<unsigned int, unsigned int>>;
  virtual ~MixerReadings() = default;

  virtual std::string getSerial() = 0;
  virtual std::string getType() = 0;
  virtual std::string getTypename() = 0;
  virtual std::string getSwRevision() = 0;
  virtual std::string getHwRevision() = 0;
  virtual std::string getVersion() = 0;

  virtual int getStatus() = 0;
  virtual unsigned short getCurrentMixingProgrammeId() = 0;
  virtual std::string getCurrentMixingProgramName() = 0;
  virtual unsigned short getCurrentStepId() = 0;
  virtual unsigned short getCurrentNumberOfSteps() = 0;
  /// The times of lenient exchanges: empty when not read.
  virtual std::optional<seconds> getProgrammeRuntimeTarget() = 0;
  virtual std::optional<seconds> getProgrammeRuntime() = 0;
  virtual std::optional<seconds> getCurrentStepRuntimeTarget() = 0;
  virtual std::optional<seconds> getCurrentStepRuntime() = 0;
  virtual std::tuple<seconds, seconds> getRuntimeRange() = 0;
  virtual device::mixer::StepParameterVisibility getCurrentProgramStepParameterVisibility() = 0;

  virtual seconds getTotalOperationTime() = 0;
  virtual seconds getMaintenanceInterval() = 0;
  virtual seconds getMaintenanceNext() = 0;
  virtual SystemError getCurrentSystemError() = 0;

  virtual unsigned short getCurrentStepRpm() = 0;
  virtual int getRpm() = 0;
  virtual std::tuple<int, int> getBlockRpmRange() = 0;

  virtual bool getBlockAttached() = 0;
  virtual std::string getBlockName() = 0;
  virtual bool isTemperatureControlEnabled() = 0;
  virtual double getBlockTemperature() = 0;
  virtual double getFoilTemperature() = 0;
  virtual double getBlockTargetTemperature() = 0;
  virtual std::tuple<double, double> getTemperatureRange() = 0;
  virtual bool getBlockAlarmEnabled() = 0;
  virtual double getBlockAlarmTemperature() = 0;
  virtual unsigned short getBlockAlarmState() = 0;

  virtual bool getLidAttached() = 0;
  virtual unsigned char getLidType() = 0;
  virtual std::string getLidName() = 0;
  virtual bool isLidTemperatureControlEnabled() = 0;
  virtual double getLidTemperature() = 0;
  virtual double getLidTargetTemperature() = 0;
  virtual bool getLidAlarmEnabled() = 0;
  virtual double getLidAlarmTemperature() = 0;
  virtual unsigned short getLidAlarmState() = 0;
};

/// The front behind MixerReadings.
class MixerFrontReadings : public MixerReadings {
 public:
  explicit MixerFrontReadings(device::mixer::CMixerDevice& front) : mixer(front) {}

  std::string getSerial() override { return mixer.getSerial(); }
  std::string getType() override { return mixer.getType(); }
  std::string getTypename() override { return mixer.getTypename(); }
  std::string getSwRevision() override { return mixer.getSwRevision(); }
  std::string getHwRevision() override { return mixer.getHwRevision(); }
  std::string getVersion() override { return mixer.getVersion(); }
  int getStatus() override { return mixer.getStatus(); }
  unsigned short getCurrentMixingProgrammeId() override { return mixer.getCurrentMixingProgrammeId(); }
  std::string getCurrentMixingProgramName() override { return mixer.getCurrentMixingProgramName(); }
  unsigned short getCurrentStepId() override { return mixer.getCurrentStepId(); }
  unsigned short getCurrentNumberOfSteps() override { return mixer.getCurrentNumberOfSteps(); }
  std::optional<seconds> getProgrammeRuntimeTarget() override { return mixer.getProgrammeRuntimeTarget(); }
  std::optional<seconds> getProgrammeRuntime() override { return mixer.getProgrammeRuntime(); }
  std::optional<seconds> getCurrentStepRuntimeTarget() override { return mixer.getCurrentStepRuntimeTarget(); }
  std::optional<seconds> getCurrentStepRuntime() override { return mixer.getCurrentStepRuntime(); }
  std::tuple<seconds, seconds> getRuntimeRange() override { return mixer.getRuntimeRange(); }
  device::mixer::StepParameterVisibility getCurrentProgramStepParameterVisibility() override {
    return mixer.getCurrentProgramStepParameterVisibility();
  }
  seconds getTotalOperationTime() override { return mixer.getTotalOperationTime(); }
  seconds getMaintenanceInterval() override { return mixer.getMaintenanceInterval(); }
  seconds getMaintenanceNext() override { return mixer.getMaintenanceNext(); }
  SystemError getCurrentSystemError() override { return mixer.getCurrentSystemError(); }
  unsigned short getCurrentStepRpm() override { return mixer.getCurrentStepRpm(); }
  int getRpm() override { return mixer.getRpm(); }
  std::tuple<int, int> getBlockRpmRange() override { return mixer.getBlockRpmRange(); }
  bool getBlockAttached() override { return mixer.getBlockAttached(); }
  std::string getBlockName() override { return mixer.getBlockName(); }
  bool isTemperatureControlEnabled() override { return mixer.isTemperatureControlEnabled(); }
  double getBlockTemperature() override { return mixer.getBlockTemperature(); }
  double getFoilTemperature() override { return mixer.getFoilTemperature(); }
  double getBlockTargetTemperature() override { return mixer.getBlockTargetTemperature(); }
  std::tuple<double, double> getTemperatureRange() override { return mixer.getTemperatureRange(); }
  bool getBlockAlarmEnabled() override { return mixer.getBlockAlarmEnabled(); }
  double getBlockAlarmTemperature() override { return mixer.getBlockAlarmTemperature(); }
  unsigned short getBlockAlarmState() override { return mixer.getBlockAlarmState(); }
  bool getLidAttached() override { return mixer.getLidAttached(); }
  unsigned char getLidType() override { return mixer.getLidType(); }
  std::string getLidName() override { return mixer.getLidName(); }
  bool isLidTemperatureControlEnabled() override { return mixer.isLidTemperatureControlEnabled(); }
  double getLidTemperature() override { return mixer.getLidTemperature(); }
  double getLidTargetTemperature() override { return mixer.getLidTargetTemperature(); }
  bool getLidAlarmEnabled() override { return mixer.getLidAlarmEnabled(); }
  double getLidAlarmTemperature() override { return mixer.getLidAlarmTemperature(); }
  unsigned short getLidAlarmState() override { return mixer.getLidAlarmState(); }

 private:
  device::mixer::CMixerDevice& mixer;
};

/// "01.007" for the system error (1, 7): at least two and three digits.
std::string format_system_error(const std::pair<unsigned int, unsigned int>& error);

/// The mixer's information model: built once on "start", then written by one polling pass per
/// call, every value with its quality (one warning per quantity and cause while it is bad). The
/// caller holds the tree lock.
class MixerMapping {
 public:
  /// Warnings go to log (the process logger when null).
  explicit MixerMapping(MixerReadings& mixer, std::shared_ptr<spdlog::logger> log = nullptr);

  /// Device, unit and the model's functions and real-time entries, one pass, the persistence and
  /// the model's logic and events, then the listeners the temperature functions do without.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence);
  /// One polling pass: unit state, maintenance, speed, timer, temperatures, programme, block and
  /// system error events.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

 private:
  /// Open (a value failure) when the decision rests on a number that is not finite.
  Reading<information_model::symbol_list::UNIT_STATE> derive_unit_state(int status);
  void update_maintenance(information_model::pattern::component::Device& device);
  void update_mixer(information_model::pattern::unit::Unit& unit, RealTimeData& real_time, int status);
  void update_timer(information_model::pattern::unit::Unit& unit, RealTimeData& real_time, int status);

  void add_block_temperature_function(information_model::pattern::unit::Unit& unit,
                                      information_model::event::IEventDAO& events, RealTimeData& real_time);
  void update_block_temperature_function(information_model::pattern::unit::Unit& unit, RealTimeData& real_time);
  void remove_block_temperature_function(information_model::pattern::unit::Unit& unit);
  void update_lid_temperature_function(information_model::pattern::unit::Unit& unit,
                                       information_model::event::IEventDAO& events);
  void raise_lid_event(information_model::pattern::unit::Function& function, const std::string& lid_name,
                       information_model::event::IEventDAO& events, bool attached);

  void update_programme(information_model::pattern::unit::Unit& unit, int status);
  void reset_active_program(information_model::pattern::unit::ActiveProgram& program);
  void start_active_program(information_model::pattern::unit::ActiveProgram& program);
  void update_active_program(information_model::pattern::unit::ActiveProgram& program);

  void raise_device_event(information_model::pattern::component::Device& device,
                          information_model::event::IEventDAO& events, information_model::symbol_list::PRIORITY priority,
                          const std::string& message, const std::string& type_id);

  /// An optional duration child, created when absent: the time with the quality, the unlimited
  /// time as 0 without connection, a time not read bad.
  void write_duration(const std::string& quantity, const Reading<std::chrono::seconds>& time,
                      information_model::pattern::Optional<information_model::pattern::Var<information_model::Duration>> child,
                      information_model::symbol_list::QUALITY quality);

  MixerReadings& mixer;
  std::shared_ptr<spdlog::logger> log;
  ReadingWriter values{log, "mixer"};
  /// Identity of the model, read on the first build.
  std::optional<DeviceIdentity> identity;
  /// Serial number, model number and firmware of the passes, read on the first pass.
  std::optional<std::string> pass_serial;
  std::string pass_type;
  Version firmware;

  /// The run state at the previous pass while a programme was selected; 0 when none was.
  int last_program_status = 0;
  std::optional<std::pair<unsigned int, unsigned int>> last_system_error;
  bool block_attached = false;
  bool lid_attached = false;
};

}  // namespace kx::gateway
