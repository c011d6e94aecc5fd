// The running pass: the cycler list against the model, then every unit with its program.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "calendar_duration.hpp"
#include "cycler_mapping.hpp"
#include "kx/device/cycler/exceptions.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::gateway {

namespace im = information_model;
namespace symbol_list = im::symbol_list;
using im::pattern::unit::ActiveProgram;
using im::pattern::unit::Unit;
using symbol_list::QUALITY;

namespace {

constexpr int PROGRAM_RUNNING = 1;
constexpr int PROGRAM_MANUALLY_PAUSED = 2;
constexpr int PROGRAM_WAITING_FOR_USER = 3;

bool is_paused_program(int state) { return state == PROGRAM_MANUALLY_PAUSED || state == PROGRAM_WAITING_FOR_USER; }

std::string unit_key(const std::string& cycler, int block) { return cycler + "_" + std::to_string(block); }

std::string step_name(int step) { return "Step " + std::to_string(step); }

}  // namespace

symbol_list::UNIT_STATE cycler_unit_state(int cycler_state, int program_state, int block_status, int lid_status) {
  using symbol_list::UNIT_STATE;
  switch (cycler_state) {
    case 0:
      if (block_status == 1 || block_status == 2 || block_status == 4 || lid_status == 2 || lid_status == 3 ||
          lid_status == 6) {
        return UNIT_STATE::ManuallyRunning;
      }
      return UNIT_STATE::Idle;
    case 1:
      return is_paused_program(program_state) ? UNIT_STATE::Paused : UNIT_STATE::AutomaticallyRunning;
    case 2:
      return UNIT_STATE::Paused;
    case 4:
      return UNIT_STATE::Error;
    default:
      return UNIT_STATE::Idle;
  }
}

void CyclerMapping::running_pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                                 const std::function<void()>& then) {
  try {
    pass(system, events, real_time);
    if (then) {
      tolerate_bad_reply(master, then);
    }
  } catch (const device::cycler::IxuConnectionException&) {
    log->debug("ixu cycler disconnected...");
  }
}

void CyclerMapping::update_model(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  reconcile_cyclers(system, events, real_time);
  raise_error_events(system, events);
  for (const auto& [cycler, blocks] : remembered) {
    tolerate_bad_reply(cycler, [&, &name = cycler] { update_device(system, name); });
    for (const int block : blocks) {
      tolerate_bad_reply(cycler, [&, &name = cycler] { update_unit(system, real_time, name, block); });
    }
  }
}

void CyclerMapping::tolerate_bad_reply(const std::string& cycler, const std::function<void()>& update) {
  try {
    update();
  } catch (const device::cycler::CyclerResponseException& error) {
    if (warned_replies.emplace(cycler, error.what()).second) {
      log->warn("{} (cycler {}); the rest of its update is skipped until a proper reply", error.what(), cycler);
    }
  }
}

void CyclerMapping::reconcile_cyclers(im::pattern::System& system, im::event::IEventDAO& events,
                                      RealTimeData& real_time) {
  const device::cycler::CyclerList current = proper_cyclers(device.get_cycler_list());
  device::cycler::CyclerList added;
  device::cycler::CyclerList removed;
  for (const auto& [cycler, blocks] : current) {
    const auto known_cycler = remembered.find(cycler);
    if (known_cycler == remembered.end() || known_cycler->second != blocks) {
      added.emplace(cycler, blocks);
    }
  }
  for (const auto& [cycler, blocks] : remembered) {
    const auto listed = current.find(cycler);
    if (listed == current.end()) {
      removed.emplace(cycler, blocks);
    } else if (listed->second != blocks) {
      // Its units no longer match its blocks: built again from scratch.
      removed.emplace(cycler, blocks);
      program_timings.erase(cycler);
      previous_program_states.erase(cycler);
      program_started.erase(cycler);
    }
  }
  const bool changed = current != remembered;
  remove_cyclers(system, removed);
  // Forgotten at once: a build that fails below is tried again at the next pass without
  // removing these a second time.
  for (const auto& entry : removed) {
    remembered.erase(entry.first);
  }
  build_model(system, real_time, added);
  if (changed && activate_persistence) {
    finish_model(system, events, activate_persistence, false);
  }
  remembered = current;
}

void CyclerMapping::remove_cyclers(im::pattern::System& system, const device::cycler::CyclerList& list) {
  for (const auto& [cycler, blocks] : list) {
    im::pattern::unit::Units units = system.get_units().get_or_create();
    for (const int block : blocks) {
      units.remove_unit(im::Name(unit_key(cycler, block)));
    }
    system.get_devices().get_or_create().remove_device(im::Name(cycler));
  }
}

void CyclerMapping::update_unit(im::pattern::System& system, RealTimeData& real_time, const std::string& cycler,
                                int block) {
  const int cycler_state = device.get_cycler_state(cycler, block);
  const int program_state = device.get_active_program_state(cycler, block);
  const bool has_program = !device.get_current_program_name(cycler, block).empty();
  const int block_status = device.get_block_controller_status(cycler, block);
  const int lid_controller = device.get_lid_controller_status(cycler, block);
  Unit unit = system.get_units().get_or_create().get_unit(im::Name(unit_key(cycler, block)));
  unit.set_unit_state(cycler_unit_state(cycler_state, program_state, block_status, lid_controller));

  const std::string nickname = device.get_nickname(cycler);
  unit.set_name(nickname + block_suffix(cycler, block));

  const std::string block_text = std::to_string(block);
  real_time.entry("block_temperature_" + block_text).set_value(device.get_block_temperature(cycler, block));
  const int lid = device.get_lid_status(cycler, block);
  if (lid == 0 || lid == 1) {
    real_time.entry("lid_" + block_text).set_state(lid == 1 ? "Opened" : "Closed");
    im::pattern::unit::LidDoorFunction(unit.get_functions()->get_function(im::Name("Lid")).get_domain())
        .set_state(lid == 1 ? symbol_list::LID_STATE::Opened : symbol_list::LID_STATE::Closed);
  }
  real_time.entry("lid_temperature_" + block_text).set_value(device.get_lid_temperature(cycler, block));

  ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
  const auto previous = previous_program_states[cycler].find(block);
  const bool was_running = previous != previous_program_states[cycler].end() && previous->second == PROGRAM_RUNNING;
  const bool was_paused = previous != previous_program_states[cycler].end() && is_paused_program(previous->second);
  bool& started = program_started[cycler][block];
  if (!has_program) {
    if (started) {
      end_program(program, cycler, block);
    }
  } else if (program_state == PROGRAM_RUNNING) {
    if (!started) {
      start_program(program, cycler, block);
    } else {
      advance_program(program, cycler, block);
    }
    if (was_paused) {
      resume_program(program, cycler, block);
    }
  } else if (was_running && is_paused_program(program_state)) {
    program.set_state(program_state == PROGRAM_MANUALLY_PAUSED ? symbol_list::ACTIVE_PROGRAM_STATE::ManuallyPaused
                                                               : symbol_list::ACTIVE_PROGRAM_STATE::WaitingForUser);
  }
  previous_program_states[cycler][block] = program_state;
}

ProgramTiming::Tick CyclerMapping::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock->system_now());
}

int CyclerMapping::current_step(const std::string& cycler, int block) {
  const std::vector<int> status = device.get_program_status(cycler, block);
  if (status.empty()) {
    if (warned_statuses.emplace(cycler, block).second) {
      log->warn("empty program status on {} block {}", cycler, block);
    }
    return 0;
  }
  return status.front();
}

std::optional<std::int64_t> CyclerMapping::remaining_ms(const std::string& cycler, int block) {
  const std::string text = device.get_remaining_program_runtime(cycler, block);
  try {
    return CalendarDuration(text).to_milliseconds();
  } catch (const std::bad_cast&) {
    if (warned_remaining.emplace(cycler, block).second) {
      log->warn("invalid remaining runtime '{}' on {} block {}", text, cycler, block);
    }
    return std::nullopt;
  }
}

void CyclerMapping::start_program(ActiveProgram& program, const std::string& cycler, int block) {
  program_timings[cycler][block] = ProgramTiming{now(), std::chrono::microseconds(0), -1};
  const int step = current_step(cycler, block);
  program.set_name(device.get_current_program_name(cycler, block));
  program.get_name().set_quality(QUALITY::good);
  const DateTimeConverter converter(device.get_date());
  program.set_program_start_time(std::chrono::time_point_cast<im::TimePoint::duration>(
      converter.convert(device.get_program_start_time(cycler, block))));
  program.get_program_start_time().set_quality(QUALITY::good);
  if (const std::optional<std::int64_t> remaining = remaining_ms(cycler, block)) {
    program.set_program_duration(im::Duration(*remaining));
    program.get_program_duration()->set_quality(QUALITY::good);
  } else {
    program.get_program_duration().get_or_create().set_quality(QUALITY::badNotConnected);
  }
  program.set_program_runtime(im::Duration(0));
  program.get_program_runtime()->set_quality(QUALITY::good);
  program.set_step_name(step_name(step));
  program.get_step_name()->set_quality(QUALITY::good);
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Running);
  program_started[cycler][block] = true;
}

void CyclerMapping::advance_program(ActiveProgram& program, const std::string& cycler, int block) {
  const int step = current_step(cycler, block);
  const ProgramTiming timing = program_timings[cycler][block];
  const ProgramTiming::Tick tick = now();
  const std::chrono::microseconds runtime = timing.runtime + (tick - timing.last_tick);
  program_timings[cycler][block] = ProgramTiming{tick, runtime, step};
  program.set_program_runtime(im::Duration(runtime.count() / 1000));
  if (step != timing.step) {
    if (const std::optional<std::int64_t> remaining = remaining_ms(cycler, block)) {
      std::int64_t estimate = 0;
      if (__builtin_add_overflow(program.get_program_runtime()->get().count(), *remaining, &estimate)) {
        estimate = im::Duration::max().count();
      }
      program.set_program_duration(im::Duration(estimate));
      program.get_program_duration()->set_quality(QUALITY::good);
    }
  }
  if (program.get_program_duration()->get() < program.get_program_runtime()->get()) {
    program.set_program_duration(program.get_program_runtime()->get());
  }
  program.set_step_name(step_name(step));
}

void CyclerMapping::resume_program(ActiveProgram& program, const std::string& cycler, int block) {
  program_timings[cycler][block].last_tick = now();
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Running);
}

void CyclerMapping::end_program(ActiveProgram& program, const std::string& cycler, int block) {
  program_timings[cycler].erase(block);
  program_started[cycler][block] = false;
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  program.set_name("");
  program.get_name().set_quality(QUALITY::badNotConnected);
  program.set_program_start_time(im::TimePoint{});
  program.get_program_start_time().set_quality(QUALITY::badNotConnected);
  program.set_program_duration(im::Duration(0));
  program.get_program_duration()->set_quality(QUALITY::badNotConnected);
  program.set_program_runtime(im::Duration(0));
  program.get_program_runtime()->set_quality(QUALITY::badNotConnected);
  program.set_step_name(std::string());
  program.get_step_name()->set_quality(QUALITY::badNotConnected);
}

}  // namespace kx::gateway
