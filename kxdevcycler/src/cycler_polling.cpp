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

// These values are compared with what get_active_program_state returns. Any other value counts as
// neither running nor paused.
constexpr int PROGRAM_RUNNING = 1;
constexpr int PROGRAM_MANUALLY_PAUSED = 2;
constexpr int PROGRAM_WAITING_FOR_USER = 3;

// Both kinds of pause count as paused for the unit state and for program tracking.
bool is_paused_program(int state) { return state == PROGRAM_MANUALLY_PAUSED || state == PROGRAM_WAITING_FOR_USER; }

std::string unit_key(const std::string& cycler, int block) { return cycler + "_" + std::to_string(block); }

std::string step_name(int step) { return "Step " + std::to_string(step); }

// Identity conversion passed to writer.write for the temperatures: the device's reading is written
// unchanged.
double same(double value) { return value; }

/// Nothing in the model to mark: the step's failure is only told.
void nothing_to_mark(QUALITY) {}

}  // namespace

// Trace: state 0 gives ManuallyRunning when the block status is 1, 2 or 4 or the lid status is 2,
// 3 or 6, and Idle otherwise. State 1 gives Paused when the program state is 2 or 3 and
// AutomaticallyRunning otherwise. State 2 gives Paused and state 4 gives Error. Any other state,
// including 3, gives Idle. Example: (1, 3, 0, 0) gives Paused.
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

// A CyclerResponseException becomes a value-fault ReadingFailure that keeps its message. Any other
// exception gets no ReadingFailure from this classifier.
ReadingPart CyclerMapping::reading_part() {
  return ReadingPart(writer, [](std::exception_ptr failure) -> std::optional<ReadingFailure> {
    try {
      std::rethrow_exception(failure);
    } catch (const device::cycler::CyclerResponseException& error) {
      return ReadingFailure(error.what(), ReadingFault::value);
    } catch (...) {
      return std::nullopt;
    }
  });
}

// An IxuConnectionException from the pass or from then ends the pass with only a debug line. then
// runs only after pass returns, and a bad reply inside it is tolerated.
void CyclerMapping::running_pass(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time,
                                 const std::function<void()>& then) {
  try {
    pass(system, events, real_time);
    if (then) {
      tolerate_bad_reply("master nickname", then);
    }
  } catch (const device::cycler::IxuConnectionException&) {
    log->debug("ixu cycler disconnected...");
  }
}

// The cycler list is reconciled before the loop, so the loop walks remembered as the reconcile
// step left it. A bad reply while listing cyclers or errors does not stop the device and unit
// updates.
void CyclerMapping::update_model(im::pattern::System& system, im::event::IEventDAO& events, RealTimeData& real_time) {
  tolerate_bad_reply("cycler list", [&] { reconcile_cyclers(system, events, real_time); });
  tolerate_bad_reply("error list", [&] { raise_error_events(system, events); });
  for (const auto& [cycler, blocks] : remembered) {
    update_device(system, cycler);
    for (const int block : blocks) {
      update_unit(system, real_time, cycler, block);
    }
  }
}

// writer.good is reached only when step returns without throwing. nothing_to_mark leaves the
// model's qualities untouched on failure.
void CyclerMapping::tolerate_bad_reply(const std::string& quantity, const std::function<void()>& step) {
  reading_part().step(
      quantity,
      [&] {
        step();
        writer.good(quantity);
      },
      nothing_to_mark);
}

void CyclerMapping::reconcile_cyclers(im::pattern::System& system, im::event::IEventDAO& events,
                                      RealTimeData& real_time) {
  // A cycler whose block list changed lands in both added and removed. Its program tracking is
  // erased, so it is rebuilt and tracked from scratch.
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
      estimated.erase(cycler);
    }
  }
  // Computed before remembered is edited below, which would hide the difference.
  const bool changed = current != remembered;
  remove_cyclers(system, removed);
  // Forgotten at once: a build that fails below is tried again at the next pass without
  // removing these a second time.
  for (const auto& entry : removed) {
    remembered.erase(entry.first);
  }
  build_model(system, real_time, added);
  // finish_model runs again only when the list really changed and build supplied an activation.
  if (changed && activate_persistence) {
    finish_model(system, events, activate_persistence, false);
  }
  // Reached only when build_model returns. The new list then replaces the old one whole.
  remembered = current;
}

// Units are removed before their device, using the same cycler + "_" + block keys that build_model
// made.
void CyclerMapping::remove_cyclers(im::pattern::System& system, const device::cycler::CyclerList& list) {
  for (const auto& [cycler, blocks] : list) {
    im::pattern::unit::Units units = system.get_units().get_or_create();
    for (const int block : blocks) {
      units.remove_unit(im::Name(unit_key(cycler, block)));
    }
    system.get_devices().get_or_create().remove_device(im::Name(cycler));
  }
}

// Each step gets its own failure marker for its own variables. program_state and has_program are
// set by the first step and read by the last. If the first step throws before setting them, they
// keep 0 and false, and track_program sees no program.
void CyclerMapping::update_unit(im::pattern::System& system, RealTimeData& real_time, const std::string& cycler,
                                int block) {
  const std::string key = unit_key(cycler, block);
  const std::string block_text = std::to_string(block);
  Unit unit = system.get_units().get_or_create().get_unit(im::Name(key));
  im::pattern::unit::LidDoorFunction lid_function(unit.get_functions()->get_function(im::Name("Lid")).get_domain());
  ActiveProgram program = unit.get_programming().get_or_create().get_active_program();
  RealTimeDataEntry& block_temperature = real_time.entry("block_temperature_" + block_text);
  RealTimeDataEntry& lid_temperature = real_time.entry("lid_temperature_" + block_text);
  ReadingPart part = reading_part();

  int program_state = 0;
  bool has_program = false;
  part.step(
      key + " unit state",
      [&] {
        const int cycler_state = device.get_cycler_state(cycler, block);
        program_state = device.get_active_program_state(cycler, block);
        has_program = !device.get_current_program_name(cycler, block).empty();
        const int block_status = device.get_block_controller_status(cycler, block);
        const int lid_controller = device.get_lid_controller_status(cycler, block);
        writer.write(key + " unit state", unit.get_unit_state(),
                     Reading(cycler_unit_state(cycler_state, program_state, block_status, lid_controller)));
      },
      [&](QUALITY quality) { unit.get_unit_state().set_quality(quality); });

  im::pattern::Var<std::string> name = unit.get_name().get_or_create();
  part.step(
      key + " name",
      [&] {
        const std::string nickname = device.get_nickname(cycler);
        writer.write(key + " name", name, Reading(nickname + block_suffix(cycler, block)));
      },
      [&](QUALITY quality) { name.set_quality(quality); });

  part.step(
      key + " block temperature",
      [&] {
        writer.write(key + " block temperature", block_temperature,
                     Reading(device.get_block_temperature(cycler, block)), same);
      },
      [&](QUALITY) { block_temperature.value.reset(); });

  part.step(
      key + " lid",
      [&] {
        // Status 1 is written as Opened and 0 as Closed, both to the real-time entry and to the
        // lid function.
        const int lid = device.get_lid_status(cycler, block);
        if (lid == 0 || lid == 1) {
          real_time.entry("lid_" + block_text).set_state(lid == 1 ? "Opened" : "Closed");
          writer.write(key + " lid", lid_function.get_state(),
                       Reading(lid == 1 ? symbol_list::LID_STATE::Opened : symbol_list::LID_STATE::Closed));
        } else {
          // A status of no known meaning leaves the state as it was.
          writer.good(key + " lid");
        }
      },
      [&](QUALITY quality) { lid_function.get_state().set_quality(quality); });

  part.step(
      key + " lid temperature",
      [&] {
        writer.write(key + " lid temperature", lid_temperature, Reading(device.get_lid_temperature(cycler, block)),
                     same);
      },
      [&](QUALITY) { lid_temperature.value.reset(); });

  part.step(
      key + " active program", [&] { track_program(program, cycler, block, program_state, has_program); },
      [&](QUALITY quality) { mark_program(program, quality); });
}

// Trace: with a program and state 1, an unstarted block is started and a started one advanced. If
// the earlier state was 2 or 3, it is also resumed. With a program and a state change from 1 to 2,
// the state becomes ManuallyPaused. Without a program, a started block is ended. The lookups
// through operator[] create empty map entries on the first call.
void CyclerMapping::track_program(ActiveProgram& program, const std::string& cycler, int block, int program_state,
                                  bool has_program) {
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
  // Stored after the branches, so the next call compares against this pass's state.
  previous_program_states[cycler][block] = program_state;

  // What the pass did not write stands as it is.
  const std::string quantity = unit_key(cycler, block) + " active program";
  // For a started program, state, name and start time are kept good, along with the runtime if
  // present. The duration is kept good only when its last estimate succeeded.
  if (started) {
    writer.keep(quantity, QUALITY::good, program.get_state(), program.get_name(), program.get_program_start_time());
    if (program.get_program_runtime().has_value()) {
      writer.keep(quantity, QUALITY::good, *program.get_program_runtime());
    }
    if (estimated[cycler][block] && program.get_program_duration().has_value()) {
      writer.keep(quantity, QUALITY::good, *program.get_program_duration());
    }
    return;
  }
  // No program: only the state is known.
  writer.keep(quantity, QUALITY::good, program.get_state());
  writer.keep(quantity, QUALITY::badNotConnected, program.get_name(), program.get_program_start_time());
  for (auto duration : {program.get_program_duration(), program.get_program_runtime()}) {
    if (duration.has_value()) {
      writer.keep(quantity, QUALITY::badNotConnected, *duration);
    }
  }
  if (program.get_step_name().has_value()) {
    writer.keep(quantity, QUALITY::badNotConnected, *program.get_step_name());
  }
}

// Applies the failed step's quality to state, name and start time, and to duration, runtime and
// step name where they exist.
void CyclerMapping::mark_program(ActiveProgram& program, QUALITY quality) {
  program.get_state().set_quality(quality);
  program.get_name().set_quality(quality);
  program.get_program_start_time().set_quality(quality);
  for (auto duration : {program.get_program_duration(), program.get_program_runtime()}) {
    if (duration.has_value()) {
      duration->set_quality(quality);
    }
  }
  if (program.get_step_name().has_value()) {
    program.get_step_name()->set_quality(quality);
  }
}

// Ticks are microsecond time points from the injected clock's system time.
ProgramTiming::Tick CyclerMapping::now() const {
  return std::chrono::time_point_cast<std::chrono::microseconds>(clock->system_now());
}

// The first entry of the program status is taken as the current step. An empty status gives no
// step.
std::optional<int> CyclerMapping::current_step(const std::string& cycler, int block) {
  const std::vector<int> status = device.get_program_status(cycler, block);
  if (status.empty()) {
    return std::nullopt;
  }
  return status.front();
}

// No step is written as a failed reading with "empty program status" and a value fault.
void CyclerMapping::write_step(ActiveProgram& program, const std::string& cycler, int block,
                               const std::optional<int>& step) {
  im::pattern::Var<std::string> variable = program.get_step_name().get_or_create();
  const std::string quantity = unit_key(cycler, block) + " program step";
  writer.write(quantity, variable,
               step ? Reading<std::string>(step_name(*step))
                    : Reading<std::string>::failed("empty program status", ReadingFault::value));
}

// Example: a runtime of 60000 ms plus a remaining 120000 ms gives 180000 ms. An overflowing sum is
// capped at Duration::max. Text that CalendarDuration rejects with bad_cast leaves the failed
// reading, so estimated is false and track_program does not keep the duration as good.
void CyclerMapping::estimate_duration(ActiveProgram& program, const std::string& cycler, int block,
                                      std::int64_t runtime_ms) {
  const std::string text = device.get_remaining_program_runtime(cycler, block);
  Reading<im::Duration> estimate = Reading<im::Duration>::failed("invalid remaining runtime '" + text + "'",
                                                                 ReadingFault::value);
  try {
    std::int64_t total = 0;
    if (__builtin_add_overflow(runtime_ms, CalendarDuration(text).to_milliseconds(), &total)) {
      total = im::Duration::max().count();
    }
    estimate = im::Duration(total);
  } catch (const std::bad_cast&) {
    // Not a duration: the estimate so far stays, and is bad.
  }
  estimated[cycler][block] = estimate.ok();
  writer.write(unit_key(cycler, block) + " program duration", program.get_program_duration().get_or_create(), estimate);
}

void CyclerMapping::start_program(ActiveProgram& program, const std::string& cycler, int block) {
  const std::string quantity = unit_key(cycler, block) + " active program";
  // The step starts at -1, so the first advance that reads any step of 0 or more sees a change and
  // estimates again.
  program_timings[cycler][block] = ProgramTiming{now(), std::chrono::microseconds(0), -1};
  const std::optional<int> step = current_step(cycler, block);
  writer.write(quantity, program.get_name(), Reading(device.get_current_program_name(cycler, block)));
  const DateTimeConverter converter(device.get_date());
  writer.write(quantity, program.get_program_start_time(),
               Reading(std::chrono::time_point_cast<im::TimePoint::duration>(
                   converter.convert(device.get_program_start_time(cycler, block)))));
  estimate_duration(program, cycler, block, 0);
  writer.write(quantity, program.get_program_runtime().get_or_create(), Reading(im::Duration(0)));
  write_step(program, cycler, block, step);
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Running);
  program_started[cycler][block] = true;
}

// Runtime adds up microsecond gaps between ticks and is written in whole milliseconds, e.g. 1500
// µs becomes 1 ms. A new step estimates the duration again from the runtime so far. A duration
// below the runtime is raised to it, so the duration never shows less than the runtime.
void CyclerMapping::advance_program(ActiveProgram& program, const std::string& cycler, int block) {
  const std::optional<int> step = current_step(cycler, block);
  const ProgramTiming timing = program_timings[cycler][block];
  const ProgramTiming::Tick tick = now();
  const std::chrono::microseconds runtime = timing.runtime + (tick - timing.last_tick);
  // A status without a step keeps the step seen before.
  program_timings[cycler][block] = ProgramTiming{tick, runtime, step.value_or(timing.step)};
  program.set_program_runtime(im::Duration(runtime.count() / 1000));
  if (step && *step != timing.step) {
    estimate_duration(program, cycler, block, program.get_program_runtime()->get().count());
  }
  if (program.get_program_duration()->get() < program.get_program_runtime()->get()) {
    program.set_program_duration(program.get_program_runtime()->get());
  }
  write_step(program, cycler, block, step);
}

// Only the tick is reset here; the runtime gathered so far is kept.
void CyclerMapping::resume_program(ActiveProgram& program, const std::string& cycler, int block) {
  program_timings[cycler][block].last_tick = now();
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Running);
}

// started is set to false, so the next running state starts a fresh timing and estimate.
void CyclerMapping::end_program(ActiveProgram& program, const std::string& cycler, int block) {
  program_timings[cycler].erase(block);
  program_started[cycler][block] = false;
  estimated[cycler].erase(block);
  program.set_state(symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  // No program: its values are not connected (the pass's end marks them).
  program.set_name("");
  program.set_program_start_time(im::TimePoint{});
  program.set_program_duration(im::Duration(0));
  program.set_program_runtime(im::Duration(0));
  program.set_step_name(std::string());
}

}  // namespace kx::gateway
