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
  RealTimeValue value;
  std::optional<RealTimeValue> set_point;
  /// The entry's state and the function's State; none for neither.
  std::optional<bool> on;
  double pv;
  std::optional<double> sp;
};

double lamp_percent(bool on) { return on ? 100.0 : 0.0; }

/// A profile step's duration, given in hours and minutes.
std::chrono::minutes step_length(const shaker::ProfileStep& step) {
  return std::chrono::hours(std::get<5>(step)) + std::chrono::minutes(std::get<6>(step));
}

}  // namespace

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
  if (std::get<1>(mode) == 0 || std::get<2>(mode) == 0) {
    return ACTIVE_PROGRAM_STATE::Idle;
  }
  return std::get<0>(mode) ? ACTIVE_PROGRAM_STATE::Running : ACTIVE_PROGRAM_STATE::Completed;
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
  const bool running = device.isRunning();
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  const ACTIVE_PROGRAM_STATE program = derive_program_state(mode);
  const UNIT_STATE unit_state = derive_unit_state(program, running);

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(im::Name(serial_number));
  unit.set_unit_state(unit_state);

  const bool grow_lamp = std::get<4>(measured);
  const bool uv_lamp = std::get<5>(measured);
  const ShakerReading readings[] = {
      {"Agitation", "agitation", static_cast<std::int32_t>(std::get<0>(measured)),
       static_cast<std::int32_t>(std::get<0>(set)), running, static_cast<double>(std::get<0>(measured)),
       static_cast<double>(std::get<0>(set))},
      {"Temperature", "temperature", static_cast<double>(std::get<1>(measured)), static_cast<double>(std::get<1>(set)),
       running, static_cast<double>(std::get<1>(measured)), static_cast<double>(std::get<1>(set))},
      {"RelativeHumidity", "rh", static_cast<double>(std::get<2>(measured)), std::nullopt, std::nullopt,
       static_cast<double>(std::get<2>(measured)), std::nullopt},
      {"PhotosyntheticLight", "photosynthetic_light", lamp_percent(grow_lamp), lamp_percent(std::get<4>(set)),
       grow_lamp, lamp_percent(grow_lamp), lamp_percent(std::get<4>(set))},
      {"UVLight", "uv_light", lamp_percent(uv_lamp), lamp_percent(std::get<5>(set)), uv_lamp, lamp_percent(uv_lamp),
       lamp_percent(std::get<5>(set))},
  };
  for (const ShakerReading& reading : readings) {
    RealTimeDataEntry& entry = real_time.entry(reading.key);
    entry.set_value(reading.value);
    if (reading.set_point) {
      entry.set_set_point(*reading.set_point);
    }
    if (reading.on) {
      entry.set_state(*reading.on ? "On" : "Off");
    }
    im::pattern::unit::ControlFunction<double> function =
        unit.get_functions().get_or_create().get_typed_function<im::pattern::unit::ControlFunction<double>>(
            im::Name(reading.name));
    if (reading.on) {
      function.get_state().assign(*reading.on ? im::symbol_list::STATE::On : im::symbol_list::STATE::Off);
    }
    function.set_pv(reading.pv);
    if (reading.sp) {
      function.set_sp(reading.sp);
    }
  }

  im::pattern::unit::ActiveProgram active = unit.get_programming().get_or_create().get_active_program();
  if (program_state == ACTIVE_PROGRAM_STATE::Idle && program == ACTIVE_PROGRAM_STATE::Running) {
    start_active_program(active);
    update_active_program(active);
  } else if (program_state == ACTIVE_PROGRAM_STATE::Running && program == ACTIVE_PROGRAM_STATE::Running) {
    update_active_program(active);
  } else if (program_state == ACTIVE_PROGRAM_STATE::Running && program == ACTIVE_PROGRAM_STATE::Completed) {
    active.set_state(ACTIVE_PROGRAM_STATE::ManuallyPaused);
  } else if (program_state != ACTIVE_PROGRAM_STATE::Idle && program == ACTIVE_PROGRAM_STATE::Idle) {
    reset_active_program(active);
  }
  program_state = program;

  if (unit_state == UNIT_STATE::AutomaticallyRunning) {
    im::tool::insert_active_program_to_key_functions(unit);
  } else {
    im::tool::remove_active_program_from_key_functions(unit);
  }
}

void ShakerMapping::reset_active_program(im::pattern::unit::ActiveProgram& active) {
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
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  const std::uint8_t profile = std::get<1>(mode);
  const std::uint8_t step = std::get<2>(mode);
  std::chrono::minutes program_length{0};
  int total_steps = 0;
  for (std::uint8_t n = 1; n <= SHAKER_PROFILE_STEPS; ++n) {
    const std::chrono::minutes length = step_length(device.getProfileStep(profile, n));
    if (length.count() == 0) {
      break;
    }
    program_length += length;
    total_steps = n;
  }
  const std::chrono::minutes current_length = step_length(device.getProfileStep(profile, step));

  active.set_name("Program " + std::to_string(static_cast<unsigned>(profile)));
  active.get_name().set_quality(QUALITY::good);
  active.set_state(ACTIVE_PROGRAM_STATE::Running);
  active.set_program_start_time(started);
  active.get_program_start_time().set_quality(QUALITY::uncertain);
  active.set_program_duration(im::saturated_duration(program_length.count(), 60000));
  active.get_program_duration().get_or_create().set_quality(QUALITY::good);
  active.set_total_steps(total_steps);
  active.get_total_steps().get_or_create().set_quality(QUALITY::good);
  active.set_step_index(static_cast<int>(step) - 1);
  active.get_step_index().get_or_create().set_quality(QUALITY::good);
  active.set_step_duration(im::saturated_duration(current_length.count(), 60000));
  active.get_step_duration().get_or_create().set_quality(QUALITY::good);
}

void ShakerMapping::update_active_program(im::pattern::unit::ActiveProgram& active) {
  active.set_program_runtime(im::Duration(program_runtime.advance(clock->steady_now())));
  active.get_program_runtime().get_or_create().set_quality(QUALITY::uncertain);
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  const int step_index = static_cast<int>(std::get<2>(mode)) - 1;
  if (step_index == active.get_step_index().get_or_create().get()) {
    active.set_step_runtime(im::Duration(step_runtime.advance(clock->steady_now())));
    active.get_step_runtime().get_or_create().set_quality(QUALITY::uncertain);
  } else {
    step_runtime.restart(clock->steady_now());
    active.set_step_duration(im::saturated_duration(
        step_length(device.getProfileStep(std::get<1>(mode), std::get<2>(mode))).count(), 60000));
  }
  active.set_step_index(step_index);
}

}  // namespace kx::gateway
