/*
 * Turns changes of the active program's state into lifecycle events stored through an event DAO. A
 * change listener is installed on the state variable under a key that the withdraw function
 * removes. It maps the previous and new state to coarse categories and emits started, paused,
 * resumed or ended events only for certain category transitions. It times each pause so that the
 * resume event can report the break.
 */
#include "kx/information_model/event/generation/active_program_state.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::event::generation {
namespace {

using symbol_list::ACTIVE_PROGRAM_STATE;

// States not listed in category_of fall to other, and no transition into or out of other produces
// an event.
enum class Category { inactive, running, halted, other };

Category category_of(ACTIVE_PROGRAM_STATE state) {
  switch (state) {
  case ACTIVE_PROGRAM_STATE::Idle:
  case ACTIVE_PROGRAM_STATE::CompletedNormally:
  case ACTIVE_PROGRAM_STATE::CompletedWithWarnings:
  case ACTIVE_PROGRAM_STATE::Completed:
  case ACTIVE_PROGRAM_STATE::AbortedByUser:
  case ACTIVE_PROGRAM_STATE::AbortedByErrors:
    return Category::inactive;
  case ACTIVE_PROGRAM_STATE::Running:
    return Category::running;
  case ACTIVE_PROGRAM_STATE::ManuallyPaused:
  case ACTIVE_PROGRAM_STATE::WaitingForUser:
    return Category::halted;
  }
  return Category::other;
}

struct Data {
  pattern::Var<ACTIVE_PROGRAM_STATE> state;
  pattern::Var<std::string> name;
};

} // namespace

bool raise_event_on_active_program_state_changed(event::IEventDAO& dao, pattern::unit::Programming& programming) {
  pattern::unit::ActiveProgram program = programming.get_active_program();
  auto data = std::make_shared<Data>(Data{program.get_state(), program.get_name()});
  pattern::unit::ActiveProgram active_program(program.get_domain());
  // Empty until a transition from running to halted is seen: a break is never measured from a
  // halt that started before the listener was registered.
  std::optional<std::chrono::steady_clock::time_point> paused_at;
  // The listener captures dao by reference, so the DAO must outlive the registration; data keeps
  // the name variable reachable, and paused_at, captured by value in a mutable lambda, persists
  // between calls.
  return data->state.insert_on_changed(
      "_OnActiveProgramStateChangedEvent",
      [&dao, active_program, data, paused_at](const pattern::Var<ACTIVE_PROGRAM_STATE>& variable,
                                              const ACTIVE_PROGRAM_STATE& previous) mutable {
        const std::string name = data->name.get();
        const Category before = category_of(previous);
        const Category after = category_of(variable.get());
        std::optional<Event> event;
        // Transitions within one category, such as WaitingForUser to ManuallyPaused or Completed
        // to Idle, match no branch and emit nothing.
        if (before == Category::inactive && after == Category::running) {
          event = definition::create_event_on_program_started(name, active_program);
        } else if (before == Category::running && after == Category::halted) {
          paused_at = utility::steady_now();
          event = definition::create_event_on_program_paused(name, active_program);
        } else if (before == Category::halted && after == Category::running) {
          std::optional<Duration> break_duration;
          if (paused_at) {
            const auto elapsed = utility::steady_now() - *paused_at;
            // Example: paused at steady time t and resumed at t plus 1.5 s gives a break duration
            // of 1500 ms, truncated to whole milliseconds.
            break_duration = Duration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
          }
          event = definition::create_event_on_program_resumed(name, active_program, break_duration);
        } else if ((before == Category::running || before == Category::halted) && after == Category::inactive) {
          event = definition::create_event_on_program_ended(name, active_program);
        }
        if (event) {
          // The event takes the state variable's change timestamp rather than the time the
          // listener runs; the result of add_event is not checked.
          event->timestamp = variable.get_timestamp();
          dao.add_event(*event);
        }
      });
}

bool withdraw_event_on_active_program_state_changed(pattern::unit::Programming& programming) {
  return programming.get_active_program().get_state().remove_on_changed("_OnActiveProgramStateChangedEvent");
}

} // namespace kx::information_model::event::generation
