/*
 * Reports lid or door transitions as soon as the state is written, without a settle filter, and
 * measures how long the lid stayed open. The listener owns a copy of the function and its own
 * opened_at reading, so each registration tracks its own open period.
 */
#include "kx/information_model/event/generation/lid_door_state.hpp"

#include <chrono>
#include <optional>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::event::generation {

using pattern::unit::LidDoorFunction;
using symbol_list::LID_STATE;

bool raise_event_on_lid_door_state_changed(IEventDAO& dao, LidDoorFunction& function) {
  // Copied so the listener captures a function view that outlives the caller's reference.
  LidDoorFunction lid(function);
  pattern::Var<LID_STATE> state = lid.get_state();
  // When the listener last saw the lid become open; empty until then and after every closing.
  std::optional<std::chrono::steady_clock::time_point> opened_at;
  return state.insert_on_changed(
      ON_LID_DOOR_STATE_CHANGED,
      [&dao, lid, opened_at](const pattern::Var<LID_STATE>& variable, const LID_STATE& previous) mutable {
        const LID_STATE current = variable.get();
        // A write that leaves the state unchanged makes no event and does not touch opened_at.
        if (current == previous) {
          return;
        }
        std::optional<Event> event;
        switch (current) {
        case LID_STATE::Opened:
          event = definition::create_event_on_lid_door_opened(lid);
          opened_at = utility::steady_now();
          break;
        case LID_STATE::Closed:
          // Closed right after Locked means unlocking, not closing, so no open time is reported.
          if (previous == LID_STATE::Locked) {
            event = definition::create_event_on_lid_door_unlocked(lid);
          } else {
            // Empty when this listener never saw the opening, e.g. the lid was already open at
            // registration. Opened at steady 10.0 s and closed at 12.5 s gives 2500 ms.
            std::optional<Duration> open_for;
            if (opened_at) {
              // The steady clock keeps the measured duration unaffected by wall-clock adjustments.
              const auto elapsed = utility::steady_now() - *opened_at;
              open_for = Duration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            }
            event = definition::create_event_on_lid_door_closed(lid, open_for);
          }
          // A close ends the open period, so a later close without a new opening carries no
          // duration.
          opened_at.reset();
          break;
        case LID_STATE::Locked:
          event = definition::create_event_on_lid_door_locked(lid);
          opened_at.reset();
          break;
        }
        if (event) {
          // Stamped with the state's own write time, not set back, since nothing here is
          // debounced.
          detail::hand_over(dao, *event, variable.get_timestamp());
        }
      });
}

bool withdraw_event_on_lid_door_state_changed(LidDoorFunction& function) {
  return function.get_state().remove_on_changed(ON_LID_DOOR_STATE_CHANGED);
}

} // namespace kx::information_model::event::generation
