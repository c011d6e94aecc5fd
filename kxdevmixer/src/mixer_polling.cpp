/*
 * Maps the readings of one mixer onto the information model on each poll. pass reads the device
 * and writes its service and maintenance data, then the unit's state, its mixer, timer, block and
 * lid temperature functions and its active programme, and raises events. Functions are created and
 * removed as the visibility flags and attached hardware change, and each is listed in or removed
 * from the unit's General lists alongside. Members carried between passes (serial, type, firmware,
 * block and lid attachment, last programme status, last system error) let each pass compare with
 * the previous one, so events and programme transitions follow changes rather than levels.
 */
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
#include "kx/gateway/quantity_binding.hpp"
#include "kx/gateway/reading.hpp"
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

// Indices into the flags of the current step's parameter visibility: step count and index, step
// times, and whether the block temperature function exists.
constexpr std::size_t STEPS_SHOWN = 0;
constexpr std::size_t STEP_TIME_SHOWN = 1;
constexpr std::size_t TEMPERATURE_SHOWN = 3;

// The quantities named in more than one place.
const std::string BLOCK_PV = "Temperature PV";
const std::string BLOCK_SP = "Temperature SP";
const std::string PROGRAMME_NAME = "ActiveProgram Name";

// Fixed ranges given to the lid function's PV and SP when it is created; they are not read from
// the device.
const std::pair<double, double> LID_PV_RANGE{-50.0, 150.0};
const std::pair<double, double> LID_SP_RANGE{-10.0, 110.0};

// Status 1 and 2 count as running; derive_unit_state treats 3 as paused and 4 as error.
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


// Margin is the percentage of the maintenance interval still left. Exactly 0 is Bad, anything
// under 10 is Marginal, and the rest is Good: 300 s left of 3600 s gives 8.33, Marginal. A
// negative margin also falls under 10.
im::symbol_list::OPERATIONAL_READINESS readiness_of(double margin) {
  if (margin == 0.0) {
    return im::symbol_list::OPERATIONAL_READINESS::Bad;
  }
  return margin < 10.0 ? im::symbol_list::OPERATIONAL_READINESS::Marginal
                       : im::symbol_list::OPERATIONAL_READINESS::Good;
}

/// A time of the lenient exchanges as a reading.
Reading<seconds> step_time(const std::optional<seconds>& time) {
  // An empty optional fails; a present value passes unchanged, seconds::max() included, which
  // later code reads as unlimited.
  if (!time) {
    return Reading<seconds>::failed("no proper step time");
  }
  return *time;
}

im::Duration model_duration(seconds value) { return im::saturated_duration(value); }

/// The real-time form of a model duration: seconds; the largest duration (unlimited) as the
/// largest count of seconds.
RealTimeValue real_time_seconds(im::Duration value) {
  // The duration's count is in milliseconds, so 90000 becomes 90.0 seconds; Duration::max() is not
  // divided but sent as the largest seconds count.
  if (value == im::Duration::max()) {
    return RealTimeDuration(static_cast<double>(seconds::max().count()));
  }
  return RealTimeDuration(static_cast<double>(value.count()) / 1000.0);
}

// The cast truncates toward zero: 1234.9 rpm is sent as 1234.
RealTimeValue real_time_rpm(double value) { return RealTimeValue(static_cast<std::int32_t>(value)); }

/// A number that a decision rests on (a range's end, a target compared with it), unless finite.
std::optional<ReadingFailure> not_finite(double value, const std::string& what) {
  // NaN and both infinities fail with ReadingFault::value, since comparisons with them give no
  // usable answer.
  if (std::isfinite(value)) {
    return std::nullopt;
  }
  return ReadingFailure(what + " is not a finite number", ReadingFault::value);
}

/// A step count or step number as read, unless it lies beyond the last one a programme has.
Reading<int> step_reading(unsigned int value, unsigned int last, const char* what) {
  // Only values greater than last fail, and a value equal to last is accepted. The message names
  // MAX_PROGRAMME_STEPS even when last is one less, as it is for the step index.
  if (value > last) {
    return Reading<int>::failed(std::string(what) + " " + std::to_string(value) + " beyond the " +
                                    std::to_string(device::mixer::CMixerDevice::MAX_PROGRAMME_STEPS) +
                                    " steps of a programme",
                                ReadingFault::value);
  }
  return static_cast<int>(value);
}

}  // namespace

// A good reading of seconds::max() means unlimited, which has no model duration, so 0 is written
// with badNotConnected. Otherwise the reading is converted and written with the caller's quality,
// and a failed reading stays failed.
void MixerMapping::write_duration(const std::string& quantity, const Reading<seconds>& time,
                                  im::pattern::Optional<im::pattern::Var<im::Duration>> child, QUALITY quality) {
  im::pattern::Var<im::Duration> variable = child.get_or_create();
  if (time.ok() && *time == seconds::max()) {
    values.write(quantity, variable, Reading<im::Duration>(im::Duration(0)), QUALITY::badNotConnected);
  } else {
    values.write(quantity, variable, time.map(model_duration), quality);
  }
}

// Each poll's entry point. Serial and type are read only on the first pass and then cached; the
// serial names both the device and the unit.
void MixerMapping::pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  if (!pass_serial) {
    pass_serial = mixer.getSerial();
    pass_type = mixer.getType();
  }
  const int status = mixer.getStatus();
  const Reading<UNIT_STATE> unit_state = derive_unit_state(status);

  const im::Name name(*pass_serial);
  im::pattern::component::Device device = system.get_devices().get_or_create().get_device(name);
  values.write("TotalOperationTime",
               device.get_service_information().get_or_create().get_total_operation_time().get_or_create(),
               Reading<im::Duration>(model_duration(mixer.getTotalOperationTime())));
  // The firmware version is read once, while it is still zero. Only versions strictly newer than
  // MAINTENANCE_FIRMWARE get preventive maintenance written.
  if (firmware.is_zero()) {
    firmware = Version(mixer.getVersion());
  }
  if (MAINTENANCE_FIRMWARE < firmware) {
    update_maintenance(device);
  }

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(name);
  values.write("UnitState", unit.get_unit_state(), unit_state);
  // Type MODEL_C gets both a mixer and a timer function, MODEL_QUILLAST only a timer, and any
  // other type only a mixer.
  if (pass_type != mixer_names::MODEL_QUILLAST) {
    update_mixer(unit, real_time, status);
  }
  if (pass_type == mixer_names::MODEL_C || pass_type == mixer_names::MODEL_QUILLAST) {
    update_timer(unit, real_time, status);
  }

  // The temperature function follows the visibility flag and changes only on a mismatch. The
  // real-time entry is added before the function because add_block_temperature_function binds to
  // that entry.
  const bool temperature_shown = mixer.getCurrentProgramStepParameterVisibility().flags[TEMPERATURE_SHOWN];
  const bool has_temperature = unit.get_functions().get_or_create().has_function(mixer_names::TEMPERATURE);
  if (!temperature_shown && has_temperature) {
    remove_block_temperature_function(unit);
  } else if (temperature_shown && !has_temperature) {
    real_time.add(mixer_names::BLOCK_TEMPERATURE_ENTRY, "Temperature", ValueType::FLOAT, mixer_names::DEGREES, 1);
    add_block_temperature_function(unit, events, real_time);
  }
  // Runs every pass; it returns at once when the function does not exist.
  update_block_temperature_function(unit, real_time);
  update_lid_temperature_function(unit, events);
  update_programme(unit, status);

  const bool attached = mixer.getBlockAttached();
  // An event is raised only when attachment differs from the last pass, so a steady state raises
  // nothing.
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
  // An error is raised only when present and unlike the last pass's. Because last_system_error is
  // overwritten every pass, an error that clears and then recurs is raised again.
  if (error && error != last_system_error) {
    const std::string text = format_system_error(*error);
    raise_device_event(device, events, im::symbol_list::PRIORITY::Error, "System error " + text + " occurred.",
                       "960xFW." + text);
  }
  last_system_error = error;
}

// Checks run in priority order: status 4 is Error even with the block detached, a detached block
// is Idle, and status 3 is Paused. A selected programme with status 1 runs automatically, and
// otherwise status 1 or 2 runs manually. Without temperature control the unit is Idle; only after
// all of these is the temperature compared.
Reading<UNIT_STATE> MixerMapping::derive_unit_state(int status) {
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
  // Only the minimum matters here: a target below it is held at the minimum, so the effective
  // target is the larger of the two.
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
  // Done or not is a comparison of these numbers: one that is not finite leaves it open.
  for (const auto& [number, what] : {std::pair<double, const char*>{temperature, "the block temperature"},
                                     {minimum, "the temperature minimum"},
                                     {target, "the block target temperature"}}) {
    if (const auto failure = not_finite(number, what)) {
      return *failure;
    }
  }
  // Exact comparison: with minimum 4, target 2 and temperature 4.0, the effective target is 4 and
  // the unit is Done; at 3.9 it is ManuallyRunning.
  return temperature != std::max(minimum, target) ? UNIT_STATE::ManuallyRunning : UNIT_STATE::Done;
}

// An interval of 0 switches operation-time maintenance off and marks operational readiness
// badNotConnected, returning before the margin would divide by the interval.
void MixerMapping::update_maintenance(im::pattern::component::Device& device) {
  im::pattern::component::PreventiveMaintenance maintenance = device.get_preventive_maintenance().get_or_create();
  const seconds interval = mixer.getMaintenanceInterval();
  if (interval.count() == 0) {
    values.write("OperationTimeEnabled", maintenance.get_operation_time_enabled(), Reading<bool>(false));
    device.get_operational_readiness().set_quality(QUALITY::badNotConnected);
    return;
  }
  // Margin as a percentage of the interval: 1800 s left of 3600 s gives 50.0, which is Good.
  const double margin =
      static_cast<double>(mixer.getMaintenanceNext().count()) / static_cast<double>(interval.count()) * 100.0;
  values.write("OperationTimeMargin", maintenance.get_operation_time_margin(), Reading<double>(margin));
  values.write("OperationTimeEnabled", maintenance.get_operation_time_enabled(), Reading<bool>(true));
  values.write("OperationTimeInterval", maintenance.get_operation_time_interval(),
               Reading<im::Duration>(model_duration(interval)));
  values.write("OperationTimeReminderInterval", maintenance.get_operation_time_reminder_interval(),
               Reading<std::vector<im::Duration>>({model_duration(interval / 2)}));
  // The same readiness goes to three places on the device.
  const Reading<im::symbol_list::OPERATIONAL_READINESS> readiness = readiness_of(margin);
  values.write("OperationalReadiness", device.get_operational_readiness(), readiness);
  values.write("AggregateOperationalReadiness", device.get_aggregate_operational_readiness(), readiness);
  values.write("KeyAggregateOperationalReadiness",
               device.get_maintenance_and_qualification().get_key_aggregate_operational_readiness(), readiness);
}

// PV is the measured rpm and SP the current step's rpm, and both get the block's rpm range. The
// state is On only when the rotor turns and the status counts as running, so a turning rotor while
// paused reads Off.
void MixerMapping::update_mixer(im::pattern::unit::Unit& unit, RealTimeData& real_time, int status) {
  const unsigned short step_rpm = mixer.getCurrentStepRpm();
  const int rpm = mixer.getRpm();
  const auto [minimum, maximum] = mixer.getBlockRpmRange();
  RealTimeDataEntry& entry = real_time.entry(mixer_names::MIXER_ENTRY);
  ControlFunction<double> speed =
      unit.get_functions().get_or_create().get_typed_function<ControlFunction<double>>(mixer_names::MIXER);
  const std::pair<double, double> range{minimum, maximum};
  speed.get_pv().set_range(range);
  values.write("Mixer PV", speed.get_pv(), entry, Reading<double>(rpm), real_time_rpm);
  im::pattern::Var<double> sp = speed.get_sp().get_or_create();
  sp.set_range(range);
  values.write_set_point("Mixer SP", sp, entry, Reading<double>(step_rpm), real_time_rpm);
  values.write("Mixer State", speed.get_state().get_or_create(),
               Reading<im::symbol_list::STATE>(on_off(rpm != 0 && mixer_active(status))));
}

void MixerMapping::update_timer(im::pattern::unit::Unit& unit, RealTimeData& real_time, int status) {
  // The Time function is read through the timer pattern over its domain.
  im::pattern::unit::TimerFunction timer(unit.get_functions().get_or_create().get_function(mixer_names::TIME).get_domain());
  const Reading<seconds> target = step_time(mixer.getCurrentStepRuntimeTarget());
  Reading<seconds> runtime = step_time(mixer.getCurrentStepRuntime());
  // An unlimited target (seconds::max()) counts up and any other target counts down; a failed
  // target leaves the display mode failed too.
  values.write("Time DisplayMode", timer.get_display_mode(), target.map([](seconds value) {
    using MODE = im::symbol_list::TIMER_DISPLAY_MODE;
    return value == seconds::max() ? MODE::Up : MODE::Down;
  }));
  const auto [minimum, maximum] = mixer.getRuntimeRange();
  // The SP range comes from the device's runtime limits, each converted to a model duration.
  timer.get_sp().set_range(std::make_pair(model_duration(minimum), model_duration(maximum)));
  RealTimeDataEntry& entry = real_time.entry(mixer_names::TIMER_ENTRY);
  values.write_set_point("Time SP", timer.get_sp(), entry, target.map(model_duration), real_time_seconds);
  // Only a running mixer has a runtime to show; otherwise it counts 0, whatever was read.
  if (!mixer_active(status)) {
    runtime = seconds(0);
  }
  values.write("Time PV", timer.get_pv(), entry, runtime.map(model_duration), real_time_seconds);
}

// Creates the Temperature control function with DEGREES as engineering unit on PV, SP and recently
// used SPs, and sets its first SP. It then lists the function in General and hooks up the common
// logic and events with MODEL_SETTLE_TIME.
void MixerMapping::add_block_temperature_function(im::pattern::unit::Unit& unit, im::event::IEventDAO& events,
                                                  RealTimeData& real_time) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  ControlFunction<double> temperature =
      functions.put_typed_function(mixer_names::TEMPERATURE, ControlFunction<double>("Temperature"));
  temperature.get_pv().set_engineering_unit(mixer_names::DEGREES);
  im::pattern::Var<double> sp = temperature.get_sp().get_or_create();
  sp.set_engineering_unit(mixer_names::DEGREES);
  const double target = mixer.getBlockTargetTemperature();
  const double minimum = std::get<0>(mixer.getTemperatureRange());
  QuantityBinding binding(temperature, real_time.entry(mixer_names::BLOCK_TEMPERATURE_ENTRY));
  // A non-finite minimum makes the target check impossible, so the SP fails. A target below the
  // minimum is shown as the minimum with badOutOfService: target 2 with minimum 4 shows 4.
  if (const auto failure = not_finite(minimum, "the temperature minimum")) {
    values.fail(BLOCK_SP, *failure, sp);
  } else if (target < minimum) {
    // Shown as the minimum, out of service.
    binding.set_sp(values, BLOCK_SP, minimum);
    sp.set_quality(QUALITY::badOutOfService);
  } else {
    binding.set_sp(values, BLOCK_SP, target);
  }
  temperature.get_sps_recently_used().get_or_create().set_engineering_unit(mixer_names::DEGREES);
  im::pattern::unit::General general = unit.get_general();
  // Listed once, at creation; pass only calls this when the function was absent.
  list_function(general, *temperature);
  im::logic::apply_common_logic(unit, temperature, MODEL_SETTLE_TIME);
  im::event::generation::raise_common_events(events, unit, temperature, MODEL_SETTLE_TIME);
  im::event::generation::withdraw_event_on_alarm_limit_changed(ControlFunction<im::Value>(temperature.get_domain()));
}

// Does nothing until add_block_temperature_function has run. With the block attached, it checks
// the target against the minimum as creation does but leaves the SP value alone when the target is
// below it, writes the block PV, and sets the SP range only when both ends are finite. With the
// block detached, only the PV changes, taken from the foil sensor.
void MixerMapping::update_block_temperature_function(im::pattern::unit::Unit& unit, RealTimeData& real_time) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  if (!functions.has_function(mixer_names::TEMPERATURE)) {
    return;
  }
  ControlFunction<double> temperature = functions.get_typed_function<ControlFunction<double>>(mixer_names::TEMPERATURE);
  values.write("Temperature State", temperature.get_state().get_or_create(),
               Reading<im::symbol_list::STATE>(on_off(mixer.isTemperatureControlEnabled())));
  const bool attached = mixer.getBlockAttached();
  values.write("Temperature Enabled", temperature.get_enabled().get_or_create(), Reading<bool>(attached));
  QuantityBinding binding(temperature, real_time.entry(mixer_names::BLOCK_TEMPERATURE_ENTRY));
  if (attached) {
    const auto [minimum, maximum] = mixer.getTemperatureRange();
    const double target = mixer.getBlockTargetTemperature();
    im::pattern::Var<double> sp = temperature.get_sp().get_or_create();
    if (const auto failure = not_finite(minimum, "the temperature minimum")) {
      // Whether the target lies in range is open.
      values.fail(BLOCK_SP, *failure, sp);
    } else if (target < minimum) {
      // The value and the real-time set point stay.
      sp.set_quality(QUALITY::badOutOfService);
      values.good(BLOCK_SP);
    } else {
      binding.set_sp(values, BLOCK_SP, target);
    }
    binding.set_pv(values, BLOCK_PV, mixer.getBlockTemperature());
    if (std::isfinite(minimum) && std::isfinite(maximum)) {
      sp.set_range(std::make_pair(minimum, maximum));
    }
  } else {
    // The foil's temperature stands in for the block's.
    binding.set_pv(values, BLOCK_PV, mixer.getFoilTemperature());
  }
  im::pattern::unit::AlarmMonitor<double> monitor = temperature.get_alarm_monitor().get_or_create();
  values.write("Temperature AlarmMonitor Enabled", monitor.get_enabled(), Reading<bool>(mixer.getBlockAlarmEnabled()));
  values.write("Temperature AlarmHigh", monitor.get_alarm_high().get_or_create(),
               Reading<double>(mixer.getBlockAlarmTemperature()));
  // Codes outside 0 to 2 leave the previous alarm state in place.
  if (const auto state = alarm_state_of(mixer.getBlockAlarmState())) {
    values.write("Temperature AlarmState", monitor.get_alarm_state(), Reading<im::symbol_list::ALARM_STATE>(*state));
  }
}

// Unlisting comes first because it needs the function still present to find its path.
void MixerMapping::remove_block_temperature_function(im::pattern::unit::Unit& unit) {
  im::pattern::unit::Functions functions = unit.get_functions().get_or_create();
  ControlFunction<double> temperature = functions.get_typed_function<ControlFunction<double>>(mixer_names::TEMPERATURE);
  im::pattern::unit::General general = unit.get_general();
  unlist_function(general, *temperature);
  functions.remove_function(mixer_names::TEMPERATURE);
}

// Adds the lid function when a lid appears, updates it while attached and removes it when the lid
// goes. lid_attached holds the previous pass, so the attach event is raised only on a new
// attachment. The detach event is raised whenever an existing function is found with no lid
// attached.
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
    // Lid type 0 is not listed in General; further down, withdraw_event_on_sp_changed is applied
    // to it.
    if (lid_type != 0) {
      list_function(general, *lid);
    }
  }
  if (functions.has_function(mixer_names::LID_TEMPERATURE)) {
    ControlFunction<double> lid = functions.get_typed_function<ControlFunction<double>>(mixer_names::LID_TEMPERATURE);
    if (!attached) {
      // The name comes from the model's item, where it was stored at creation, and the device is
      // not asked again.
      const std::string lid_name = lid.get_item_name().get();
      raise_lid_event(lid, lid_name, events, false);
      // For a lid of type 0 nothing was listed, and unlisting leaves the lists as they were.
      unlist_function(general, *lid);
      functions.remove_function(mixer_names::LID_TEMPERATURE);
      // Set here because the return skips the assignment at the end.
      lid_attached = false;
      return;
    }
    values.write("LidTemperature Enabled", lid.get_enabled().get_or_create(), Reading<bool>(true));
    values.write("LidTemperature State", lid.get_state().get_or_create(),
                 Reading<im::symbol_list::STATE>(on_off(mixer.isLidTemperatureControlEnabled())));
    values.write("LidTemperature SP", lid.get_sp().get_or_create(), Reading<double>(mixer.getLidTargetTemperature()));
    values.write("LidTemperature PV", lid.get_pv(), Reading<double>(mixer.getLidTemperature()));
    im::pattern::unit::AlarmMonitor<double> monitor = lid.get_alarm_monitor().get_or_create();
    const bool alarm_enabled = mixer.getLidAlarmEnabled();
    const Reading<double> alarm_temperature = mixer.getLidAlarmTemperature();
    // The limit is in place before the alarm is switched on, and the alarm off before it changes.
    if (alarm_enabled) {
      values.write("LidTemperature AlarmHigh", monitor.get_alarm_high().get_or_create(), alarm_temperature);
      values.write("LidTemperature AlarmMonitor Enabled", monitor.get_enabled(), Reading<bool>(true));
    } else {
      values.write("LidTemperature AlarmMonitor Enabled", monitor.get_enabled(), Reading<bool>(false));
      values.write("LidTemperature AlarmHigh", monitor.get_alarm_high().get_or_create(), alarm_temperature);
    }
    if (const auto state = alarm_state_of(mixer.getLidAlarmState())) {
      values.write("LidTemperature AlarmState", monitor.get_alarm_state(),
                   Reading<im::symbol_list::ALARM_STATE>(*state));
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

// Lid events carry the function's absolute path, with type 960x.3 on attach and 960x.4 on detach;
// the message is the lid's name followed by attached or detached.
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

// Device events carry the device's absolute path and the caller's priority, message and type id;
// each is a single event stamped with the current system time.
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

// Follows the device's programme across passes by pairing the last status with the current one. A
// programme id of 0 resets the program, clears the remembered status and removes the program from
// the key functions. Otherwise: 0 to 1 starts and fills it, 0 to 3 names and pauses it, 1 to 1
// refreshes, 1 to 3 pauses, 1 to 0 resets, 3 to 1 refreshes and resumes, and status 4 resets. Any
// other pair changes only the remembered status.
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
    values.write(PROGRAMME_NAME, program.get_name(), Reading<std::string>(mixer.getCurrentMixingProgramName()));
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
  // Inserted again on every pass with a programme selected; removal happens only with programme id
  // 0.
  im::tool::insert_active_program_to_key_functions(unit);
}

// Sets Idle with an empty name and marks every time and step quantity badNotConnected, creating
// optional ones when absent.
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
  values.write(PROGRAMME_NAME, program.get_name(), Reading<std::string>(mixer.getCurrentMixingProgramName()));
  // Read before set_state below, so the start time is the state's timestamp from before Running is
  // set; it is marked uncertain.
  program.set_program_start_time(program.get_state().get_timestamp());
  program.get_program_start_time().set_quality(QUALITY::uncertain);
  program.set_state(im::symbol_list::ACTIVE_PROGRAM_STATE::Running);
}

void MixerMapping::update_active_program(im::pattern::unit::ActiveProgram& program) {
  // The programme's target duration is written as uncertain and its runtime as good; an unlimited
  // target becomes 0 with badNotConnected through write_duration.
  write_duration("ProgramDuration", step_time(mixer.getProgrammeRuntimeTarget()), program.get_program_duration(),
                 QUALITY::uncertain);
  write_duration("ProgramRuntime", step_time(mixer.getProgrammeRuntime()), program.get_program_runtime(),
                 QUALITY::good);
  im::pattern::Var<int> total = program.get_total_steps().get_or_create();
  im::pattern::Var<int> index = program.get_step_index().get_or_create();
  if (mixer.getCurrentProgramStepParameterVisibility().flags[STEPS_SHOWN]) {
    // The step count may reach MAX_PROGRAMME_STEPS and the index at most one less: with a limit of
    // N, a count of N passes but an index of N fails.
    constexpr unsigned int steps = device::mixer::CMixerDevice::MAX_PROGRAMME_STEPS;
    values.write("TotalSteps", total, step_reading(mixer.getCurrentNumberOfSteps(), steps, "step count"));
    // The current step is counted from 0.
    values.write("StepIndex", index, step_reading(mixer.getCurrentStepId(), steps - 1, "current step"));
  } else {
    // Hidden step data is written as 0 with badNotConnected, so no earlier value remains.
    values.write("TotalSteps", total, Reading<int>(0), QUALITY::badNotConnected);
    values.write("StepIndex", index, Reading<int>(0), QUALITY::badNotConnected);
  }
  if (mixer.getCurrentProgramStepParameterVisibility().flags[STEP_TIME_SHOWN]) {
    write_duration("StepDuration", step_time(mixer.getCurrentStepRuntimeTarget()), program.get_step_duration(),
                   QUALITY::good);
    write_duration("StepRuntime", step_time(mixer.getCurrentStepRuntime()), program.get_step_runtime(), QUALITY::good);
  } else {
    // seconds(0) becomes a good reading, so write_duration writes 0 with the caller's
    // badNotConnected quality.
    write_duration("StepDuration", seconds(0), program.get_step_duration(), QUALITY::badNotConnected);
    write_duration("StepRuntime", seconds(0), program.get_step_runtime(), QUALITY::badNotConnected);
  }
}

}  // namespace kx::gateway
