#include <algorithm>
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

/// What one pass writes into a function and its real-time entry; a value that is none did not
/// convert this pass.
struct ShakerReading {
  const char* name;
  const char* key;
  std::optional<double> pv;
  /// The entry carries the value as an integer.
  bool integer;
  bool has_set_point;
  std::optional<double> sp;
  /// The entry's state and the function's State are written.
  bool has_state;
  std::optional<bool> on;
};

RealTimeValue entry_value(double value, bool integer) {
  if (integer) {
    return static_cast<std::int32_t>(std::clamp<double>(value, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
  }
  return value;
}

/// Quality good for a value written, bad for one that did not convert; written only on a change.
template <typename Item>
void mark(Item item, bool good) {
  const QUALITY quality = good ? QUALITY::good : QUALITY::bad;
  if (item.get_quality() != quality) item.set_quality(quality);
}

bool converted(const shaker::ProfileMode& mode) {
  return std::get<0>(mode).good() && std::get<1>(mode).good() && std::get<2>(mode).good();
}

}  // namespace

std::optional<std::chrono::minutes> step_length(const shaker::ProfileStep& step) {
  if (!std::get<5>(step).good() || !std::get<6>(step).good()) return std::nullopt;
  return std::chrono::hours(*std::get<5>(step)) + std::chrono::minutes(*std::get<6>(step));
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

template <typename T>
bool ShakerMapping::check(const char* field, const shaker::Field<T>& value) {
  if (value.good()) {
    unconverted.erase(field);
  } else if (const auto [at, added] = unconverted.emplace(field, value.text); added || at->second != value.text) {
    at->second = value.text;
    log->warn("shaker field {} does not convert: \"{}\"", field, value.text);
  }
  return value.good();
}

void ShakerMapping::pass(im::pattern::System& system, im::event::IEventDAO& /*events*/, RealTimeData& real_time) {
  const shaker::Readings measured = device.getMeasuredValues();
  const shaker::Readings set = device.getSetpointValues();
  const std::optional<bool> running = device.isRunning();
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  const auto value = [this](const char* field, const auto& reading) -> std::optional<double> {
    if (!check(field, reading)) return std::nullopt;
    return static_cast<double>(*reading);
  };
  const auto lamp = [this](const char* field, const shaker::Field<bool>& on) -> std::optional<double> {
    if (!check(field, on)) return std::nullopt;
    return *on ? 100.0 : 0.0;
  };
  const bool mode_converted =
      check("PM flag", std::get<0>(mode)) & check("PM profile", std::get<1>(mode)) &
      check("PM step", std::get<2>(mode));
  // A profile mode that does not convert keeps the program where it was for this pass.
  const ACTIVE_PROGRAM_STATE program = mode_converted ? derive_program_state(mode) : program_state;

  im::pattern::unit::Unit unit = system.get_units().get_or_create().get_unit(im::Name(serial_number));
  if (mode_converted && (running || program != ACTIVE_PROGRAM_STATE::Idle)) {
    unit.set_unit_state(derive_unit_state(program, running.value_or(false)));
    mark(unit.get_unit_state(), true);
  } else {
    unit.get_unit_state().set_quality(QUALITY::uncertain);
  }
  const UNIT_STATE unit_state = unit.get_unit_state().get();

  // The fourth value of both readings is not used: whether it converts does not matter.
  const ShakerReading readings[] = {
      {"Agitation", "agitation", value("RV speed", std::get<0>(measured)), true, true,
       value("RS speed", std::get<0>(set)), true, running},
      {"Temperature", "temperature", value("RV temperature", std::get<1>(measured)), false, true,
       value("RS temperature", std::get<1>(set)), true, running},
      {"RelativeHumidity", "rh", value("RV humidity", std::get<2>(measured)), false, false, std::nullopt, false,
       std::nullopt},
      {"PhotosyntheticLight", "photosynthetic_light", lamp("RV grow lamp", std::get<4>(measured)), false, true,
       lamp("RS grow lamp", std::get<4>(set)), true, std::get<4>(measured).value},
      {"UVLight", "uv_light", lamp("RV UV lamp", std::get<5>(measured)), false, true,
       lamp("RS UV lamp", std::get<5>(set)), true, std::get<5>(measured).value},
  };
  for (const ShakerReading& reading : readings) {
    RealTimeDataEntry& entry = real_time.entry(reading.key);
    if (reading.pv) {
      entry.set_value(entry_value(*reading.pv, reading.integer));
    }
    if (reading.has_set_point && reading.sp) {
      entry.set_set_point(entry_value(*reading.sp, reading.integer));
    }
    if (reading.has_state && reading.on) {
      entry.set_state(*reading.on ? "On" : "Off");
    }
    im::pattern::unit::ControlFunction<double> function =
        unit.get_functions().get_or_create().get_typed_function<im::pattern::unit::ControlFunction<double>>(
            im::Name(reading.name));
    if (reading.has_state) {
      if (reading.on) {
        function.get_state().assign(*reading.on ? im::symbol_list::STATE::On : im::symbol_list::STATE::Off);
      }
      if (reading.on || function.get_state().has_value()) {
        mark(function.get_state().get_or_create(), reading.on.has_value());
      }
    }
    if (reading.pv) {
      function.set_pv(*reading.pv);
    }
    mark(function.get_pv(), reading.pv.has_value());
    if (reading.has_set_point) {
      if (reading.sp) {
        function.set_sp(reading.sp);
      }
      if (reading.sp || function.get_sp().has_value()) {
        mark(function.get_sp().get_or_create(), reading.sp.has_value());
      }
    }
  }

  if (mode_converted) {
    follow_program(unit, program);
  }

  if (unit_state == UNIT_STATE::AutomaticallyRunning) {
    im::tool::insert_active_program_to_key_functions(unit);
  } else {
    im::tool::remove_active_program_from_key_functions(unit);
  }
}

void ShakerMapping::follow_program(im::pattern::unit::Unit& unit, ACTIVE_PROGRAM_STATE program) {
  im::pattern::unit::ActiveProgram active = unit.get_programming().get_or_create().get_active_program();
  const bool first = !program_followed;
  program_followed = true;
  if (program == ACTIVE_PROGRAM_STATE::Running && (program_state == ACTIVE_PROGRAM_STATE::Idle || !program_taken_up)) {
    // Entered now, or running on from a pause the service found at its start.
    start_active_program(active);
    update_active_program(active);
  } else if (program_state == ACTIVE_PROGRAM_STATE::Running && program == ACTIVE_PROGRAM_STATE::Running) {
    update_active_program(active);
  } else if (program == ACTIVE_PROGRAM_STATE::Completed &&
             ((program_state == ACTIVE_PROGRAM_STATE::Running) || (first && !program_taken_up))) {
    // Paused: also the state the service finds at its start, taken up as the shaker shows it.
    if (!program_taken_up) {
      start_active_program(active);
    }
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
  program_taken_up = true;
  const utils::Clock::SystemTime started = clock->system_now();
  program_runtime.restart(clock->steady_now());
  step_runtime.restart(clock->steady_now());
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  if (!converted(mode)) {
    // The pass's profile mode stands when this one does not convert.
    active.get_name().set_quality(QUALITY::bad);
    return;
  }
  const std::uint8_t profile = *std::get<1>(mode);
  const std::uint8_t step = *std::get<2>(mode);
  std::chrono::minutes program_length{0};
  bool lengths_known = true;
  int total_steps = 0;
  for (std::uint8_t n = 1; n <= SHAKER_PROFILE_STEPS; ++n) {
    const shaker::ProfileStep fields = device.getProfileStep(profile, n);
    const std::optional<std::chrono::minutes> length = step_length(fields);
    if (length && length->count() == 0) {
      break;
    }
    // A step whose duration does not convert is a step of unknown length.
    const bool known = check("PR hours", std::get<5>(fields)) & check("PR minutes", std::get<6>(fields));
    lengths_known = lengths_known && known;
    program_length += length.value_or(std::chrono::minutes(0));
    total_steps = n;
  }
  const std::optional<std::chrono::minutes> current_length = step_length(device.getProfileStep(profile, step));

  active.set_name("Program " + std::to_string(static_cast<unsigned>(profile)));
  active.get_name().set_quality(QUALITY::good);
  active.set_state(ACTIVE_PROGRAM_STATE::Running);
  active.set_program_start_time(started);
  active.get_program_start_time().set_quality(QUALITY::uncertain);
  active.set_program_duration(im::saturated_duration(program_length.count(), 60000));
  active.get_program_duration().get_or_create().set_quality(lengths_known ? QUALITY::good : QUALITY::uncertain);
  active.set_total_steps(total_steps);
  active.get_total_steps().get_or_create().set_quality(QUALITY::good);
  active.set_step_index(static_cast<int>(step) - 1);
  active.get_step_index().get_or_create().set_quality(QUALITY::good);
  set_step_duration(active, current_length);
}

void ShakerMapping::set_step_duration(im::pattern::unit::ActiveProgram& active,
                                      const std::optional<std::chrono::minutes>& length) {
  if (length) {
    active.set_step_duration(im::saturated_duration(length->count(), 60000));
  }
  active.get_step_duration().get_or_create().set_quality(length ? QUALITY::good : QUALITY::bad);
}

void ShakerMapping::update_active_program(im::pattern::unit::ActiveProgram& active) {
  active.set_program_runtime(im::Duration(program_runtime.advance(clock->steady_now())));
  active.get_program_runtime().get_or_create().set_quality(QUALITY::uncertain);
  const shaker::ProfileMode mode = device.getCurrentProfileMode();
  if (!converted(mode)) {
    // The step is not known this pass: its counter goes on where it was.
    return;
  }
  const int step_index = static_cast<int>(*std::get<2>(mode)) - 1;
  if (step_index == active.get_step_index().get_or_create().get()) {
    active.set_step_runtime(im::Duration(step_runtime.advance(clock->steady_now())));
    active.get_step_runtime().get_or_create().set_quality(QUALITY::uncertain);
  } else {
    step_runtime.restart(clock->steady_now());
    set_step_duration(active, step_length(device.getProfileStep(*std::get<1>(mode), *std::get<2>(mode))));
  }
  active.set_step_index(step_index);
}

}  // namespace kx::gateway
