#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>
#include <utility>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/common_events.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/logic/common_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/tool/key_functions.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "mixer_mapping.hpp"
#include "mixer_names.hpp"

namespace kx::gateway {

namespace im = information_model;
using im::pattern::unit::ControlFunction;
using im::symbol_list::QUALITY;
using im::symbol_list::UNIT_STATE;
using seconds = std::chrono::seconds;

namespace {

constexpr std::size_t STEPS_SHOWN = 0;
constexpr std::size_t STEP_TIME_SHOWN = 1;
constexpr std::size_t TEMPERATURE_SHOWN = 3;

const std::pair<double, double> LID_PV_RANGE{-50.0, 150.0};
const std::pair<double, double> LID_SP_RANGE{-10.0, 110.0};

bool mixer_active(int status) { return status == 1 || status == 2; }

im::symbol_list::STATE on_off(bool on) { return on ? im::symbol_list::STATE::On : im::symbol_list::STATE::Off; }

/// The device's alarm state code; empty for a code without meaning (the state stays).
std::optional<im::symbol_list::ALARM_STATE> alarm_state_of(unsigned short code) {
  switch (code) {
    case 0:
      return im::symbol_list::ALARM_STATE::Idle;
    case 1:
      return im::symbol_list::ALARM_STATE::AlarmHigh;
    case 2:
      return im::symbol_list::ALARM_STATE::AlarmLow;
    default:
      return std::nullopt;
  }
}

im::symbol_list::OPERATIONAL_READINESS readiness_of(double margin) {
  if (margin == 0.0) {
    return im::symbol_list::OPERATIONAL_READINESS::Bad;
  }
  return margin < 10.0 ? im::symbol_list::OPERATIONAL_READINESS::Marginal
                       : im::symbol_list::OPERATIONAL_READINESS::Good;
}

RealTimeDuration real_time_seconds(seconds value) { return RealTimeDuration(static_cast<double>(value.count())); }

/// An optional duration child, created when absent; the unlimited value as 0 without connection.
void write_duration(im::Duration value, im::pattern::Optional<im::pattern::Var<im::Duration>> child, QUALITY quality) {
  im::pattern::Var<im::Duration> variable = child.get_or_create();
  if (value == im::Duration::max()) {
    variable.set(im::Duration(0));
    variable.set_quality(QUALITY::badNotConnected);
  } else {
    variable.set(value);
    variable.set_quality(quality);
  }
}

}  // namespace

std::optional<double> MixerMapping::number(double value, const std::string& field) {
  if (std::isfinite(value)) {
    malformed.erase(field);
    return value;
  }
  const std::string cause = std::isnan(value) ? "not a number" : "infinite";
  auto [known, inserted] = malformed.try_emplace(field, cause);
  if (inserted || known->second != cause) {
    known->second = cause;
    log->warn("mixer {} is {}: bad until it is a number again", field, cause);
  }
  return std::nullopt;
}

void MixerMapping::write_measured(im::pattern::Var<double> variable, double value, const std::string& field) {
  const bool was_bad = malformed_before(field);
  if (const auto measured = number(value, field)) {
    variable.set(*measured);
    if (was_bad) {
      variable.set_quality(QUALITY::good);
    }
  } else {
    variable.set_quality(QUALITY::bad);
  }
}

void MixerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  if (!pass_serial) {
    pass_serial = mixer.getSerial();
    pass_type = mixer.getType();
  }
  const int status = mixer.getStatus();
  const UNIT_STATE unit_state = derive_unit_state(status);

  const im::Name name(*pass_serial);
  im::pattern::component::Device device = system.get_devices().get_or_create().get_device(name);
  device.get_service_information().get_or_create().set_total_operation_time(
      im::saturated_duration(mixer.getTotalOperationTime()));
  if (firmware.is_zero()) {
    firmware = Version(mixer.getVersion());
  }
  if (MAINTENANCE_FIRMWARE < firmware) {
    update_maintenance(device);
  }

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(name);
  unit.set_unit_state(unit_state);
  if (pass_type != mixer_names::MODEL_QUILLAST) {
    update_mixer(unit, real_time, status);
  }
  if (pass_type == mixer_names::MODEL_C || pass_type == mixer_names::MODEL_QUILLAST) {
    update_timer(unit, real_time, status);
  }

  const bool temperature_shown = mixer.getCurrentProgramStepParameterVisibility().flags[TEMPERATURE_SHOWN];
  const bool has_temperature = unit.get_functions().get_or_create().has_function(mixer_names::TEMPERATURE);
  if (!temperature_shown && has_temperature) {
    remove_block_temperature_function(unit);
  } else if (temperature_shown && !has_temperature) {
    real_time.add(mixer_names::BLOCK_TEMPERATURE_ENTRY, "Temperature", ValueType::FLOAT, mixer_names::DEGREES, 1);
    add_block_temperature_function(unit, events, real_time);
  }
  update_block_temperature_function(unit, real_time);
  update_lid_temperature_function(unit, events);
  update_programme(unit, status);

  const bool attached = mixer.getBlockAttached();
  if (attached != block_attached) {
    if (attached) {
      raise_device_event(device, events, im::symbol_list::PRIORITY::Info, "Block " + mixer.getBlockName() + " attached.",
                         "960x.1x");
    } else {
      raise_device_event(device, events, im::symbol_list::PRIORITY::Info, "Block detached.", "960x.2");
    }
    block_attached = attached;
  }

  const auto error = mixer.getCurrentSystemError();
  if (error && error != last_system_error) {
    const std::string text = format_system_error(*error);
    raise_device_event(device, events, im::symbol_list::PRIORITY::Error, "System error " + text + " occurred.",
                       "960xFW." + text);
  }
  last_system_error = error;
}

UNIT_STATE MixerMapping::derive_unit_state(int status) {
  if (status == 4) {
    return UNIT_STATE::Error;
  }
  if (!mixer.getBlockAttached()) {
    return UNIT_STATE::Idle;
  }
  if (status == 3) {
    return UNIT_STATE::Paused;
  }
  if (mixer.getCurrentMixingProgrammeId() != 0 && status == 1) {
    return UNIT_STATE::AutomaticallyRunning;
  }
  const auto [minimum, maximum] = mixer.getTemperatureRange();
  (void)maximum;
  const bool control = mixer.isTemperatureControlEnabled();
  const double temperature = mixer.getBlockTemperature();
  const double target = mixer.getBlockTargetTemperature();
  if (mixer_active(status)) {
    return UNIT_STATE::ManuallyRunning;
  }
  if (!control) {
    return UNIT_STATE::Idle;
  }
  return temperature != std::max(minimum, target) ? UNIT_STATE::ManuallyRunning : UNIT_STATE::Done;
}

void MixerMapping::update_maintenance(im::pattern::component::Device& device) {
  im::pattern::component::PreventiveMaintenance maintenance = device.get_preventive_maintenance().get_or_create();
  const seconds interval = mixer.getMaintenanceInterval();
  if (interval.count() == 0) {
    maintenance.set_operation_time_enabled(false);
    device.get_operational_readiness().set_quality(QUALITY::badNotConnected);
    return;
  }
  const double margin =
      static_cast<double>(mixer.getMaintenanceNext().count()) / static_cast<double>(interval.count()) * 100.0;
  maintenance.set_operation_time_margin(margin);
  maintenance.set_operation_time_enabled(true);
  maintenance.set_operation_time_interval(im::saturated_duration(interval));
  maintenance.set_operation_time_reminder_interval({im::saturated_duration(interval / 2)});
  const auto readiness = readiness_of(margin);
  device.set_operational_readiness(readiness);
  device.get_operational_readiness().set_quality(QUALITY::good);
  device.set_aggregate_operational_readiness(readiness);
  device.get_aggregate_operational_readiness().set_quality(QUALITY::good);
  im::pattern::component::MaintenanceAndQualification qualification = device.get_maintenance_and_qualification();
  qualification.set_key_aggregate_operational_readiness(readiness);
  qualification.get_key_aggregate_operational_readiness().set_quality(QUALITY::good);
}

void MixerMapping::update_mixer(im::pattern::unit::Unit& unit, RealTimeData& real_time, int status) {
  const unsigned short step_rpm = mixer.getCurrentStepRpm();
  const int rpm = mixer.getRpm();
  const auto [minimum, maximum] = mixer.getBlockRpmRange();
  RealTimeDataEntry& entry = real_time.entry(mixer_names::MIXER_ENTRY);
  entry.set_value(RealTimeValue(static_cast<std::int32_t>(rpm)));
  entry.set_set_point(RealTimeValue(static_cast<std::int32_t>(step_rpm)));
  ControlFunction<double> speed =
      unit.get_functions().get_or_create().get_typed_function<ControlFunction<double>>(mixer_names::MIXER);
  const std::pair<double, double> range{minimum, maximum};
  speed.get_pv().set_range(range);
  speed.set_pv(rpm);
  im::pattern::Var<double> sp = speed.get_sp().get_or_create();
  sp.set_range(range);
  sp.set(step_rpm);
  speed.set_state(on_off(rpm != 0 && mixer_active(status)));
}

void MixerMapping::update_timer(im::pattern::unit::Unit& unit, RealTimeData& real_time, int status) {
  im::pattern::unit::TimerFunction timer(unit.get_functions().get_or_create().get_function(mixer_names::TIME).get_domain());
  const seconds target = mixer.getCurrentStepRuntimeTarget();
  seconds runtime = mixer.getCurrentStepRuntime();
  timer.set_display_mode(target == seconds::max() ? im::symbol_list::TIMER_DISPLAY_MODE::Up
                                                  : im::symbol_list::TIMER_DISPLAY_MODE::Down);
  const auto [minimum, maximum] = mixer.getRuntimeRange();
  timer.get_sp().set_range(std::make_pair(im::saturated_duration(minimum), im::saturated_duration(maximum)));
  timer.set_sp(im::saturated_duration(target));
  if (!mixer_active(status)) {
    runtime = seconds(0);
  }
  timer.set_pv(im::saturated_duration(runtime));
  RealTimeDataEntry& entry = real_time.entry(mixer_names::TIMER_ENTRY);
  entry.set_value(RealTimeValue(real_time_seconds(runtime)));
  entry.set_set_point(RealTimeValue(real_time_seconds(target)));
}

void MixerMapping::add_block_temperature_function(im::pattern::unit::Unit& unit, im::event::IEventDAO& events,
                                                  RealTimeData& real_time) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  ControlFunction<double> temperature =
      functions.put_typed_function(mixer_names::TEMPERATURE, ControlFunction<double>("Temperature"));
  temperature.get_pv().set_engineering_unit(mixer_names::DEGREES);
  im::pattern::Var<double> sp = temperature.get_sp().get_or_create();
  sp.set_engineering_unit(mixer_names::DEGREES);
  const auto target = number(mixer.getBlockTargetTemperature(), "block target temperature");
  const auto minimum = number(std::get<0>(mixer.getTemperatureRange()), "temperature minimum");
  if (target && minimum) {
    const bool below = *target < *minimum;
    sp.set_quality(below ? QUALITY::badOutOfService : QUALITY::good);
    const double value = below ? *minimum : *target;
    real_time.entry(mixer_names::BLOCK_TEMPERATURE_ENTRY).set_set_point(RealTimeValue(value));
    sp.set(value);
  } else {
    sp.set_quality(QUALITY::bad);
  }
  temperature.get_sps_recently_used().get_or_create().set_engineering_unit(mixer_names::DEGREES);
  im::pattern::unit::General general = unit.get_general();
  list_function(general, *temperature);
  im::logic::apply_common_logic(unit, temperature, MODEL_SETTLE_TIME);
  im::event::generation::raise_common_events(events, unit, temperature, MODEL_SETTLE_TIME);
  im::event::generation::withdraw_event_on_alarm_limit_changed(ControlFunction<im::Value>(temperature.get_domain()));
}

void MixerMapping::update_block_temperature_function(im::pattern::unit::Unit& unit, RealTimeData& real_time) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  if (!functions.has_function(mixer_names::TEMPERATURE)) {
    return;
  }
  ControlFunction<double> temperature = functions.get_typed_function<ControlFunction<double>>(mixer_names::TEMPERATURE);
  temperature.set_state(on_off(mixer.isTemperatureControlEnabled()));
  const bool attached = mixer.getBlockAttached();
  temperature.set_enabled(attached);
  RealTimeDataEntry& entry = real_time.entry(mixer_names::BLOCK_TEMPERATURE_ENTRY);
  if (attached) {
    const auto [minimum_read, maximum_read] = mixer.getTemperatureRange();
    const auto minimum = number(minimum_read, "temperature minimum");
    const auto maximum = number(maximum_read, "temperature maximum");
    const auto target = number(mixer.getBlockTargetTemperature(), "block target temperature");
    im::pattern::Var<double> sp = temperature.get_sp().get_or_create();
    if (!target || !minimum) {
      sp.set_quality(QUALITY::bad);
    } else if (*target < *minimum) {
      sp.set_quality(QUALITY::badOutOfService);
    } else {
      sp.set(*target);
      entry.set_set_point(RealTimeValue(*target));
      sp.set_quality(QUALITY::good);
    }
    const double value = mixer.getBlockTemperature();
    write_measured(temperature.get_pv(), value, "block temperature");
    if (std::isfinite(value)) {
      entry.set_value(RealTimeValue(value));
    }
    if (minimum && maximum) {
      sp.set_range(std::make_pair(*minimum, *maximum));
    }
  } else {
    const double value = mixer.getFoilTemperature();
    write_measured(temperature.get_pv(), value, "foil temperature");
    if (std::isfinite(value)) {
      entry.set_value(RealTimeValue(value));
    }
  }
  im::pattern::unit::AlarmMonitor<double> monitor = temperature.get_alarm_monitor().get_or_create();
  monitor.set_enabled(mixer.getBlockAlarmEnabled());
  if (const auto alarm = number(mixer.getBlockAlarmTemperature(), "block alarm temperature")) {
    monitor.set_alarm_high(*alarm);
  }
  if (const auto state = alarm_state_of(mixer.getBlockAlarmState())) {
    monitor.set_alarm_state(*state);
  }
}

void MixerMapping::remove_block_temperature_function(im::pattern::unit::Unit& unit) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  ControlFunction<double> temperature = functions.get_typed_function<ControlFunction<double>>(mixer_names::TEMPERATURE);
  im::pattern::unit::General general = unit.get_general();
  unlist_function(general, *temperature);
  functions.remove_function(mixer_names::TEMPERATURE);
}

void MixerMapping::update_lid_temperature_function(im::pattern::unit::Unit& unit, im::event::IEventDAO& events) {
  const bool attached = mixer.getLidAttached();
  const unsigned char lid_type = mixer.getLidType();
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  im::pattern::unit::General general = unit.get_general();
  if (attached && !functions.has_function(mixer_names::LID_TEMPERATURE)) {
    const std::string lid_name = mixer.getLidName();
    ControlFunction<double> lid =
        functions.put_typed_function(mixer_names::LID_TEMPERATURE, ControlFunction<double>(lid_name));
    im::pattern::Var<double> pv = lid.get_pv();
    pv.set_engineering_unit(mixer_names::DEGREES);
    pv.set_range(LID_PV_RANGE);
    im::pattern::Var<double> sp = lid.get_sp().get_or_create();
    sp.set_engineering_unit(mixer_names::DEGREES);
    sp.set_range(LID_SP_RANGE);
    lid.get_sps_recently_used().get_or_create().set_engineering_unit(mixer_names::DEGREES);
    if (!lid_attached) {
      raise_lid_event(lid, lid_name, events, true);
    }
    if (lid_type != 0) {
      list_function(general, *lid);
    }
  }
  if (functions.has_function(mixer_names::LID_TEMPERATURE)) {
    ControlFunction<double> lid = functions.get_typed_function<ControlFunction<double>>(mixer_names::LID_TEMPERATURE);
    if (!attached) {
      const std::string lid_name = lid.get_item_name().get();
      raise_lid_event(lid, lid_name, events, false);
      unlist_function(general, *lid);
      functions.remove_function(mixer_names::LID_TEMPERATURE);
      lid_attached = false;
      return;
    }
    lid.set_enabled(true);
    lid.set_state(on_off(mixer.isLidTemperatureControlEnabled()));
    write_measured(lid.get_sp().get_or_create(), mixer.getLidTargetTemperature(), "lid target temperature");
    write_measured(lid.get_pv(), mixer.getLidTemperature(), "lid temperature");
    im::pattern::unit::AlarmMonitor<double> monitor = lid.get_alarm_monitor().get_or_create();
    const bool alarm_enabled = mixer.getLidAlarmEnabled();
    const auto alarm_temperature = number(mixer.getLidAlarmTemperature(), "lid alarm temperature");
    if (alarm_enabled) {
      if (alarm_temperature) {
        monitor.set_alarm_high(*alarm_temperature);
      }
      monitor.set_enabled(true);
    } else {
      monitor.set_enabled(false);
      if (alarm_temperature) {
        monitor.set_alarm_high(*alarm_temperature);
      }
    }
    if (const auto state = alarm_state_of(mixer.getLidAlarmState())) {
      monitor.set_alarm_state(*state);
    }
    im::logic::apply_common_logic(unit, lid, MODEL_SETTLE_TIME);
    im::event::generation::raise_common_events(events, unit, lid, MODEL_SETTLE_TIME);
    im::event::generation::withdraw_event_on_alarm_limit_changed(ControlFunction<im::Value>(lid.get_domain()));
    if (lid_type == 0) {
      im::event::generation::withdraw_event_on_sp_changed(lid);
    }
  }
  lid_attached = attached;
}

void MixerMapping::raise_lid_event(im::pattern::unit::Function& function, const std::string& lid_name,
                                   im::event::IEventDAO& events, bool attached) {
  im::event::Event event(function->get_absolute_path());
  event.priority = im::symbol_list::PRIORITY::Info;
  event.kind = im::symbol_list::KIND::single;
  event.timestamp = std::chrono::system_clock::now();
  event.message = lid_name + (attached ? " attached." : " detached.");
  event.type_id = attached ? "960x.3" : "960x.4";
  events.add_event(event);
}

void MixerMapping::raise_device_event(im::pattern::component::Device& device, im::event::IEventDAO& events,
                                      im::symbol_list::PRIORITY priority, const std::string& message,
                                      const std::string& type_id) {
  im::event::Event event(device->get_absolute_path());
  event.timestamp = std::chrono::system_clock::now();
  event.priority = priority;
  event.kind = im::symbol_list::KIND::single;
  event.message = message;
  event.type_id = type_id;
  events.add_event(event);
}

void MixerMapping::update_programme(im::pattern::unit::Unit& unit, int status) {
  im::pattern::unit::ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
  if (mixer.getCurrentMixingProgrammeId() == 0) {
    reset_active_program(program);
    last_program_status = 0;
    im::tool::remove_active_program_from_key_functions(unit);
    return;
  }
  const int last = last_program_status;
  if (last == 0 && status == 1) {
    start_active_program(program);
    update_active_program(program);
  } else if (last == 0 && status == 3) {
    program.set_name(mixer.getCurrentMixingProgramName());
    program.get_name().set_quality(QUALITY::good);
    program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::ManuallyPaused);
  } else if (last == 1 && status == 1) {
    update_active_program(program);
  } else if (last == 1 && status == 3) {
    program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::ManuallyPaused);
  } else if (last == 1 && status == 0) {
    reset_active_program(program);
  } else if (last == 3 && status == 1) {
    update_active_program(program);
    program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Running);
  } else if (status == 4) {
    reset_active_program(program);
  }
  last_program_status = status;
  im::tool::insert_active_program_to_key_functions(unit);
}

void MixerMapping::reset_active_program(im::pattern::unit::ActiveProgram& program) {
  program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  program.set_name("");
  program.get_name().set_quality(QUALITY::badNotConnected);
  program.get_program_start_time().set_quality(QUALITY::badNotConnected);
  program.get_program_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_program_duration().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_total_steps().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_index().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  program.get_step_duration().get_or_create().set_quality(QUALITY::badNotConnected);
}

void MixerMapping::start_active_program(im::pattern::unit::ActiveProgram& program) {
  program.set_name(mixer.getCurrentMixingProgramName());
  program.get_name().set_quality(QUALITY::good);
  program.set_program_start_time(program.get_state().get_timestamp());
  program.get_program_start_time().set_quality(QUALITY::uncertain);
  program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Running);
}

void MixerMapping::update_active_program(im::pattern::unit::ActiveProgram& program) {
  write_duration(im::saturated_duration(mixer.getProgrammeRuntimeTarget()), program.get_program_duration(),
                 QUALITY::uncertain);
  write_duration(im::saturated_duration(mixer.getProgrammeRuntime()), program.get_program_runtime(), QUALITY::good);
  im::pattern::Var<int> total = program.get_total_steps().get_or_create();
  im::pattern::Var<int> index = program.get_step_index().get_or_create();
  if (mixer.getCurrentProgramStepParameterVisibility().flags[STEPS_SHOWN]) {
    total.set(mixer.getCurrentNumberOfSteps());
    total.set_quality(QUALITY::good);
    index.set(mixer.getCurrentStepId());
    index.set_quality(QUALITY::good);
  } else {
    total.set(0);
    total.set_quality(QUALITY::badNotConnected);
    index.set(0);
    index.set_quality(QUALITY::badNotConnected);
  }
  if (mixer.getCurrentProgramStepParameterVisibility().flags[STEP_TIME_SHOWN]) {
    write_duration(im::saturated_duration(mixer.getCurrentStepRuntimeTarget()), program.get_step_duration(),
                   QUALITY::good);
    write_duration(im::saturated_duration(mixer.getCurrentStepRuntime()), program.get_step_runtime(), QUALITY::good);
  } else {
    write_duration(im::Duration(0), program.get_step_duration(), QUALITY::badNotConnected);
    write_duration(im::Duration(0), program.get_step_runtime(), QUALITY::badNotConnected);
  }
}

}  // namespace kx::gateway
