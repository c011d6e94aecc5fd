/*
 * Registers and removes the debounced listeners that report a function being enabled or disabled,
 * and being turned on, off or into error. Each raise call looks up the variable, returns false
 * when it is missing, and packs the views a report needs into shared data owned by the listener.
 * insert_settled then filters the writes, and the report stamps the event with the write time set
 * back by the settle time. Withdrawal removes the listener by the same name.
 */
#include "kx/information_model/event/generation/function_state.hpp"

#include <memory>
#include <optional>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::Function;
using symbol_list::STATE;
using symbol_list::UNIT_STATE;

// Kept alive by the listener through a shared pointer, so these views outlive the raising call.
struct EnabledData {
  Function function;
  Var<bool> enabled;
};

struct StateData {
  Var<UNIT_STATE> unit_state;
  Function function;
  Var<STATE> state;
};

// The state is read at the timer function's State path for every function kind, as an optional
// view.
Optional<Var<STATE>> state_of(Function& function) {
  return pattern::make_optional<Var<STATE>>(function, pattern::unit::TimerFunction::PATH_STATE);
}

} // namespace

bool raise_event_on_function_enabled_changed(IEventDAO& dao, Function& function, std::chrono::milliseconds settle) {
  Optional<Var<bool>> enabled = function.get_enabled();
  Var<bool>* present = detail::reach(enabled);
  if (present == nullptr) {
    return false;
  }
  auto data = std::make_shared<EnabledData>(EnabledData{Function(function), *present});
  // No gate: enabled changes are reported in any unit state. The previous settled value is unused;
  // only the new one chooses between enabled and disabled.
  return detail::insert_settled(data->enabled, ON_FUNCTION_ENABLED_CHANGED, data, settle, detail::Open(),
                                [&dao, settle](EnabledData& d, bool, bool on) {
                                  Event event = on ? definition::create_event_function_enabled(d.function)
                                                   : definition::create_event_function_disabled(d.function);
                                  detail::hand_over(dao, event, detail::settled_time(d.enabled, settle));
                                });
}

bool withdraw_event_on_function_enabled_changed(Function& function) {
  Optional<Var<bool>> enabled = function.get_enabled();
  Var<bool>* present = detail::reach(enabled);
  return present != nullptr && present->remove_on_changed(ON_FUNCTION_ENABLED_CHANGED);
}

bool raise_event_on_function_state_changed(IEventDAO& dao, pattern::unit::Unit& unit, Function& function,
                                           std::chrono::milliseconds settle) {
  Optional<Var<STATE>> state = state_of(function);
  Var<STATE>* present = detail::reach(state);
  if (present == nullptr) {
    return false;
  }
  // The unit state is captured so the gate can read it on each write.
  auto data = std::make_shared<StateData>(StateData{unit.get_unit_state(), Function(function), *present});
  return detail::insert_settled(
      data->state, ON_FUNCTION_STATE_CHANGED, data, settle,
      [](StateData& d) { return d.unit_state.get() == UNIT_STATE::AutomaticallyRunning; },
      [&dao, settle](StateData& d, STATE, STATE current) {
        std::optional<Event> event;
        // Each of the three states makes its own event; any other value leaves event empty, and
        // nothing is stored.
        switch (current) {
        case STATE::On:
          event = definition::create_event_function_turned_on(d.function);
          break;
        case STATE::Error:
          event = definition::create_event_function_error(d.function);
          break;
        case STATE::Off:
          event = definition::create_event_function_turned_off(d.function);
          break;
        }
        if (event) {
          detail::hand_over(dao, *event, detail::settled_time(d.state, settle));
        }
      });
}

bool withdraw_event_on_function_state_changed(Function& function) {
  Optional<Var<STATE>> state = state_of(function);
  Var<STATE>* present = detail::reach(state);
  return present != nullptr && present->remove_on_changed(ON_FUNCTION_STATE_CHANGED);
}

} // namespace kx::information_model::event::generation
