#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "kx/device/shaker/shaker_device.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

/// Time run by a profile or its step, counted on the steady clock between polls: setting the
/// date never makes it go back or jump.
struct RuntimeCounter {
  utils::Clock::SteadyTime last{};
  std::int64_t elapsed_ms = 0;

  /// Starts again from zero at now.
  void restart(utils::Clock::SteadyTime now);
  /// Adds the whole milliseconds from last to now (truncated toward zero), moves last to now and
  /// returns the new elapsed_ms.
  std::int64_t advance(utils::Clock::SteadyTime now);
};

/// A reply field as a reading: its value, or a bad value that names the field and its text.
template <typename T>
Reading<T> field_reading(const char* field, const device::shaker::Field<T>& value) {
  if (value.good()) return *value;
  return Reading<T>::failed(std::string(field) + " \"" + value.text + "\" is no number in range",
                            ReadingFault::value);
}

/// A profile step's duration, given in hours and minutes; bad when one of them does not convert.
Reading<std::chrono::minutes> step_length(const device::shaker::ProfileStep& step);

/// The profile mode's fields must have converted. Idle when the profile or the step number is 0;
/// otherwise Running while the profile's flag is set and Completed when it is not.
information_model::symbol_list::ACTIVE_PROGRAM_STATE derive_program_state(
    const device::shaker::ProfileMode& mode);
/// AutomaticallyRunning for a running profile, Done for a completed one; without a profile
/// ManuallyRunning while the shaker turns and Idle otherwise.
information_model::symbol_list::UNIT_STATE derive_unit_state(information_model::symbol_list::ACTIVE_PROGRAM_STATE program,
                                                             bool running);

/// The shaker's information model: built once on "start", then written by one polling pass per
/// call; it follows the profile the shaker runs in the unit's ActiveProgram. It works on the
/// model, the shaker and the real-time data only; the caller holds the tree lock.
class ShakerMapping {
 public:
  /// serial_number, type and type_name: the identity the service read once; log takes the
  /// warnings about bad values (the default logger when none).
  ShakerMapping(device::shaker::ShakerDevice& device, std::string serial_number, std::string type,
                std::string type_name, std::shared_ptr<utils::Clock> clock,
                std::shared_ptr<spdlog::logger> log = nullptr);

  /// Device with its boards, unit with the five functions, the ActiveProgram reset, the
  /// real-time entries; first_poll, then the persistence and the model's logic and events.
  void build(information_model::pattern::System& system, information_model::event::IEventDAO& events,
             RealTimeData& real_time, const PersistenceActivation& activate_persistence,
             const std::function<void()>& first_poll);
  /// One polling pass: readings, unit state, the five functions and the active program. The
  /// shaker raises no events of its own. Every value goes through the reading writer: a used
  /// field that holds no number of its range leaves what it feeds as it was, bad for the pass,
  /// and withdrawn from the real-time entry, warned once per quantity and cause; a profile mode
  /// that does not convert leaves the program as it was, its state and the unit state bad.
  void pass(information_model::pattern::System& system, information_model::event::IEventDAO& events,
            RealTimeData& real_time);

  information_model::symbol_list::ACTIVE_PROGRAM_STATE program() const { return program_state; }

 private:
  /// The function's State and the entry's state from the flag; withdrawn from the entry and bad
  /// while the flag is not known.
  void write_state(const char* quantity, information_model::pattern::unit::ControlFunction<double>& function,
                   RealTimeDataEntry& entry, const Reading<bool>& on);
  /// The program transition from the previous pass's state to program.
  void follow_program(information_model::pattern::unit::ActiveProgram& active,
                      information_model::symbol_list::ACTIVE_PROGRAM_STATE program);
  void set_step_duration(information_model::pattern::unit::ActiveProgram& active,
                         const Reading<std::chrono::minutes>& length);
  void reset_active_program(information_model::pattern::unit::ActiveProgram& active);
  void start_active_program(information_model::pattern::unit::ActiveProgram& active);
  void update_active_program(information_model::pattern::unit::ActiveProgram& active);

  device::shaker::ShakerDevice& device;
  std::string serial_number;
  std::string type;
  std::string type_name;
  std::shared_ptr<utils::Clock> clock;
  std::shared_ptr<spdlog::logger> log;
  ReadingWriter writer;
  /// A pass of this model followed the program already.
  bool program_followed = false;
  /// The ActiveProgram holds a profile the shaker runs or ran (started since its last reset).
  bool program_taken_up = false;
  /// The program state of the previous pass.
  information_model::symbol_list::ACTIVE_PROGRAM_STATE program_state =
      information_model::symbol_list::ACTIVE_PROGRAM_STATE::Idle;
  RuntimeCounter program_runtime;
  RuntimeCounter step_runtime;
};

}  // namespace kx::gateway
