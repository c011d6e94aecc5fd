#include <limits>
#include <optional>
#include <string>

#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/tool/key_functions.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "shaker_mapping.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace shaker = device::shaker;
using im::symbol_list::ACTIVE_PROGRAM_STATE;
using im::symbol_list::QUALITY;
using im::symbol_list::UNIT_STATE;

namespace {

/// The profiles' steps read at most.
constexpr std::uint8_t SHAKER_PROFILE_STEPS = 15;

/// What one pass writes into a function and its real-time entry.
struct ShakerReading {
  const char* name;
  const char* key;
  Reading<double> pv;
  /// The entry carries the value as an integer.
  bool integer;
  /// None: the function has no set point.
  std::optional<Reading<double>> sp;
  /// None: neither the entry's state nor the function's State is written.
  std::optional<Reading<bool>> on;
  /// The quantity the state is written under.
  const char* state_quantity;
};

/// The entry's form of a value; none for a speed beyond the entry's integers, which it cannot
/// carry (its limit would be a value the shaker never sent).
std::optional<RealTimeValue> entry_value(double value, bool integer) {
  if (!integer) return RealTimeValue(value);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return RealTimeValue(static_cast<std::int32_t>(value));
}

/// A member of the entry's description that is no longer known goes out without it.
void withdraw(std::optional<std::string>& member, bool& changed) {
  if (member) {
    member.reset();
    changed = true;
  }
}
void withdraw(std::optional<RealTimeValue>& member, bool& changed) {
  if (member) {
    member.reset();
    changed = true;
  }
}

template <typename T>
Reading<double> number(const char* field, const shaker::Field<T>& value) {
  return field_reading(field, value).map([](T read) { return static_cast<double>(read); });
}

Reading<double> lamp(const char* field, const shaker::Field<bool>& on) {
  return field_reading(field, on).map([](bool lit) { return lit ? 100.0 : 0.0; });
}

/// The profile mode when all three fields converted, else the first that did not.
Reading<shaker::ProfileMode> mode_reading(const shaker::ProfileMode& mode) {
  const auto& [flag, profile, step] = mode;
  if (!flag.good()) return field_reading("PM flag", flag).why();
  if (!profile.good()) return field_reading("PM profile", profile).why();
  if (!step.good()) return field_reading("PM step", step).why();
  return mode;
}

}  // namespace

Reading<std::chrono::minutes> step_length(const shaker::ProfileStep& step) {
  const Reading<std::uint8_t> hours = field_reading("PR hours", std::get<5>(step));
  const Reading<std::uint8_t> minutes = field_reading("PR minutes", std::get<6>(step));
  if (!hours) return hours.why();
  if (!minutes) return minutes.why();
  return std::chrono::minutes(std::chrono::hours(*hours)) + std::chrono::minutes(*minutes);
}

void RuntimeCounter::restart(utils::Clock::SteadyTime now) {
  last = now;
  elapsed_ms = 0;
}

std::int64_t RuntimeCounter::advance(utils::Clock::SteadyTime now) {
  elapsed_ms += std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
  last = now;
  return elapsed_ms;
}

ACTIVE_PROGRAM_STATE derive_program_state(const shaker::ProfileMode& mode) {
  if (*std::get<1>(mode) == 0 || *std::get<2>(mode) == 0) {
    return ACTIVE_PROGRAM_STATE::Idle;
  }
  return *std::get<0>(mode) ? ACTIVE_PROGRAM_STATE::Running : ACTIVE_PROGRAM_STATE::Completed;
}

UNIT_STATE derive_unit_state(ACTIVE_PROGRAM_STATE program, bool running) {
  switch (program) {
    case ACTIVE_PROGRAM_STATE::Running:
      return UNIT_STATE::AutomaticallyRunning;
    case ACTIVE_PROGRAM_STATE::Completed:
      return UNIT_STATE::Done;
    default:
      return running ? UNIT_STATE::ManuallyRunning : UNIT_STATE::Idle;
  }
}

void ShakerMapping::pass(im::pattern::System& system, im::event::IEventDAO& /*events*/, RealTimeData& real_time) {
  const shaker::Readings measured = device.getMeasuredValues();
  const shaker::Readings set = device.getSetpointValues();
  const Reading<bool> running = field_reading("RV speed", device.isRunning());
  const Reading<shaker::ProfileMode> mode = mode_reading(device.getCurrentProfileMode());
  // A profile mode that does not convert keeps the program where it was for this pass.
  const ACTIVE_PROGRAM_STATE program = mode ? derive_program_state(*mode) : program_state;

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(im::Name(serial_number));
  // Without a profile the unit state needs the running flag as well.
  const Reading<UNIT_STATE> unit_state =
      !mode ? Reading<UNIT_STATE>(mode.why())
      : program == ACTIVE_PROGRAM_STATE::Idle
          ? running.map([](bool on) { return derive_unit_state(ACTIVE_PROGRAM_STATE::Idle, on); })
          : Reading<UNIT_STATE>(derive_unit_state(program, false));
  writer.write("UnitState", unit.get_unit_state(), unit_state);

  // The fourth value of both readings is not used: whether it converts does not matter.
  const ShakerReading readings[] = {
      {"Agitation", "agitation", number("RV speed", std::get<0>(measured)), true,
       number("RS speed", std::get<0>(set)), running, "running state"},
      {"Temperature", "temperature", number("RV temperature", std::get<1>(measured)), false,
       number("RS temperature", std::get<1>(set)), running, "running state"},
      {"RelativeHumidity", "rh", number("RV humidity", std::get<2>(measured)), false, std::nullopt, std::nullopt,
       nullptr},
      {"PhotosyntheticLight", "photosynthetic_light", lamp("RV grow lamp", std::get<4>(measured)), false,
       lamp("RS grow lamp", std::get<4>(set)), field_reading("RV grow lamp", std::get<4>(measured)),
       "PhotosyntheticLight PV"},
      {"UVLight", "uv_light", lamp("RV UV lamp", std::get<5>(measured)), false, lamp("RS UV lamp", std::get<5>(set)),
       field_reading("RV UV lamp", std::get<5>(measured)), "UVLight PV"},
  };
  for (const ShakerReading& reading : readings) {
    RealTimeDataEntry& entry = real_time.entry(reading.key);
    im::pattern::unit::ControlFunction<double> function =
        unit.get_functions().get_or_create().get_typed_function<im::pattern::unit::ControlFunction<double>>(
            im::Name(reading.name));
    const std::string name(reading.name);
    if (reading.on) {
      write_state(reading.state_quantity, function, entry, *reading.on);
    }
    const std::optional<RealTimeValue> value = writer.write(name + " PV", function.get_pv(), reading.pv)
                                                   ? entry_value(*reading.pv, reading.integer)
                                                   : std::nullopt;
    if (value) {
      entry.set_value(*value);
    } else {
      // Nothing stale goes out.
      entry.value.reset();
    }
    if (reading.sp) {
      const std::optional<RealTimeValue> set_point =
          writer.write(name + " SP", function.get_sp().get_or_create(), *reading.sp)
              ? entry_value(**reading.sp, reading.integer)
              : std::nullopt;
      if (set_point) {
        entry.set_set_point(*set_point);
      } else {
        withdraw(entry.set_point, entry.metadata_changed);
      }
    }
  }

  im::pattern::unit::ActiveProgram active = unit.get_programming().get_or_create().get_active_program();
  if (mode) {
    // The transitions write the state; it is known this pass, also after a pass that could not
    // tell.
    follow_program(active, program);
    active.get_state().set_quality(QUALITY::good);
    writer.good("ActiveProgram State");
  } else {
    writer.fail("ActiveProgram State", mode.why(), active.get_state());
  }

  if (unit.get_unit_state().get() == UNIT_STATE::AutomaticallyRunning) {
    im::tool::insert_active_program_to_key_functions(unit);
  } else {
    im::tool::remove_active_program_from_key_functions(unit);
  }
}

void ShakerMapping::write_state(const char* quantity, im::pattern::unit::ControlFunction<double>& function,
                                RealTimeDataEntry& entry, const Reading<bool>& on) {
  if (!on) {
    withdraw(entry.state, entry.metadata_changed);
    if (function.get_state().has_value()) {
      writer.fail(quantity, on.why(), function.get_state().get_or_create());
    } else {
      writer.bad(quantity, on.why().cause);
    }
    return;
  }
  const im::symbol_list::STATE state = *on ? im::symbol_list::STATE::On : im::symbol_list::STATE::Off;
  entry.set_state(*on ? "On" : "Off");
  if (!function.get_state().has_value()) {
    // Created with its first value.
    function.get_state().assign(state);
  }
  writer.write(quantity, function.get_state().get_or_create(), Reading<im::symbol_list::STATE>(state));
}

void ShakerMapping::follow_program(im::pattern::unit::ActiveProgram& active, ACTIVE_PROGRAM_STATE program) {
  const bool first = !program_followed;
  program_followed = true;
  if (program == ACTIVE_PROGRAM_STATE::Running && (program_state == ACTIVE_PROGRAM_STATE::Idle || !program_taken_up)) {
    // Entered now, or running on from a pause the service found at its start.
    start_active_program(active);
    update_active_program(active);
  } else if (program_state == ACTIVE_PROGRAM_STATE::Running && program == ACTIVE_PROGRAM_STATE::Running) {
    update_active_program(active);
  } else if (program_state == ACTIVE_PROGRAM_STATE::Completed && program == ACTIVE_PROGRAM_STATE::Running) {
    // A paused profile runs on (also one taken up as paused): Running again, its runtimes kept.
    active.set_state(ACTIVE_PROGRAM_STATE::Running);
    update_active_program(active);
  } else if (program == ACTIVE_PROGRAM_STATE::Completed &&
             ((program_state == ACTIVE_PROGRAM_STATE::Running) || (first && !program_taken_up))) {
    // Paused: also the state the service finds at its start, taken up as the shaker shows it.
    if (!program_taken_up) start_active_program(active);
    active.set_state(ACTIVE_PROGRAM_STATE::ManuallyPaused);
  } else if (program_state != ACTIVE_PROGRAM_STATE::Idle && program == ACTIVE_PROGRAM_STATE::Idle) {
    reset_active_program(active);
  }
  program_state = program;
}

void ShakerMapping::reset_active_program(im::pattern::unit::ActiveProgram& active) {
  program_taken_up = false;
  active.set_state(ACTIVE_PROGRAM_STATE::Idle);
  active.set_name(std::string());
  active.get_name().set_quality(QUALITY::badNotConnected);
  active.get_program_start_time().set_quality(QUALITY::badNotConnected);
  active.get_program_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  active.get_program_duration().get_or_create().set_quality(QUALITY::badNotConnected);
  active.get_total_steps().get_or_create().set_quality(QUALITY::badNotConnected);
  active.get_step_index().get_or_create().set_quality(QUALITY::badNotConnected);
  active.get_step_runtime().get_or_create().set_quality(QUALITY::badNotConnected);
  active.get_step_duration().get_or_create().set_quality(QUALITY::badNotConnected);
}

void ShakerMapping::start_active_program(im::pattern::unit::ActiveProgram& active) {
  const utils::Clock::SystemTime started = clock->system_now();
  program_runtime.restart(clock->steady_now());
  step_runtime.restart(clock->steady_now());
  const Reading<shaker::ProfileMode> mode = mode_reading(device.getCurrentProfileMode());
  if (!mode) {
    // The pass's profile mode stands; the profile is taken up at a pass that reads it whole.
    writer.fail("ActiveProgram Name", mode.why(), active.get_name());
    return;
  }
  program_taken_up = true;
  const std::uint8_t profile = *std::get<1>(*mode);
  const std::uint8_t step = *std::get<2>(*mode);
  std::chrono::minutes program_length{0};
  std::optional<ReadingFailure> unknown_length;
  int total_steps = 0;
  for (std::uint8_t n = 1; n <= SHAKER_PROFILE_STEPS; ++n) {
    const Reading<std::chrono::minutes> length = step_length(device.getProfileStep(profile, n));
    if (length && (*length).count() == 0) {
      break;
    }
    // A step whose duration does not convert is a step of unknown length.
    if (length) {
      program_length += *length;
    } else if (!unknown_length) {
      unknown_length = length.why();
    }
    total_steps = n;
  }
  const Reading<std::chrono::minutes> current_length = step_length(device.getProfileStep(profile, step));

  writer.write("ActiveProgram Name", active.get_name(),
               Reading<std::string>("Program " + std::to_string(static_cast<unsigned>(profile))));
  active.set_state(ACTIVE_PROGRAM_STATE::Running);
  writer.write("ActiveProgram ProgramStartTime", active.get_program_start_time(),
               Reading<utils::Clock::SystemTime>(started), QUALITY::uncertain);
  const Reading<im::Duration> duration =
      unknown_length ? Reading<im::Duration>(*unknown_length)
                     : Reading<im::Duration>(im::saturated_duration(program_length.count(), 60000));
  writer.write("ActiveProgram ProgramDuration", active.get_program_duration().get_or_create(), duration);
  writer.write("ActiveProgram TotalSteps", active.get_total_steps().get_or_create(), Reading<int>(total_steps));
  writer.write("ActiveProgram step", active.get_step_index().get_or_create(), Reading<int>(static_cast<int>(step) - 1));
  set_step_duration(active, current_length);
}

void ShakerMapping::set_step_duration(im::pattern::unit::ActiveProgram& active,
                                      const Reading<std::chrono::minutes>& length) {
  writer.write("ActiveProgram StepDuration", active.get_step_duration().get_or_create(),
               length.map([](std::chrono::minutes minutes) { return im::saturated_duration(minutes.count(), 60000); }));
}

void ShakerMapping::update_active_program(im::pattern::unit::ActiveProgram& active) {
  writer.write("ActiveProgram ProgramRuntime", active.get_program_runtime().get_or_create(),
               Reading<im::Duration>(im::Duration(program_runtime.advance(clock->steady_now()))), QUALITY::uncertain);
  const Reading<shaker::ProfileMode> mode = mode_reading(device.getCurrentProfileMode());
  if (!mode) {
    // The step is not known this pass: its counter goes on where it was.
    writer.fail("ActiveProgram step", mode.why(), active.get_step_index().get_or_create(),
                active.get_step_runtime().get_or_create());
    return;
  }
  const int step_index = static_cast<int>(*std::get<2>(*mode)) - 1;
  if (step_index == active.get_step_index().get_or_create().get()) {
    writer.write("ActiveProgram step", active.get_step_runtime().get_or_create(),
                 Reading<im::Duration>(im::Duration(step_runtime.advance(clock->steady_now()))), QUALITY::uncertain);
  } else {
    step_runtime.restart(clock->steady_now());
    set_step_duration(active, step_length(device.getProfileStep(*std::get<1>(*mode), *std::get<2>(*mode))));
  }
  writer.write("ActiveProgram step", active.get_step_index().get_or_create(), Reading<int>(step_index));
}

}  // namespace kx::gateway
