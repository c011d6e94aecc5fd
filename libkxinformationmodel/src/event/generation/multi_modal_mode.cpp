/*
 * Reports a multi-modal control function switching its current mode, debounced by the settle time
 * and muted while the unit runs automatically. The listener sits on the current-mode path variable
 * and names the new mode by that path's last element.
 */
#include "kx/information_model/event/generation/multi_modal_mode.hpp"

#include <memory>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Var;
using symbol_list::UNIT_STATE;

// Shared by the gate and the report through the listener; mode is the watched variable itself.
struct Data {
  Var<UNIT_STATE> unit_state;
  pattern::unit::Function function;
  Var<Path> mode;
};

} // namespace

bool raise_event_on_multi_modal_mode_changed(IEventDAO& dao, pattern::unit::Unit& unit,
                                             pattern::unit::MultiModalControlFunction& function,
                                             std::chrono::milliseconds settle) {
  Var<UNIT_STATE> unit_state = unit.get_unit_state();
  auto data = std::make_shared<Data>(
      Data{unit_state, pattern::unit::Function(function.get_domain()), function.get_current_mode()});
  return detail::insert_settled(
      data->mode, ON_MULTI_MODAL_MODE_CHANGED, data, settle,
      [](Data& d) { return d.unit_state.get() == UNIT_STATE::AutomaticallyRunning; },
      [&dao, settle](Data& d, const Path&, const Path& current) {
        // The last element only; a path without elements names the empty mode.
        Event event = definition::create_event_on_multi_modal_mode_changed(d.function, current.get_last_element());
        // Timed at the mode variable's last write set back by the settle time.
        detail::hand_over(dao, event, detail::settled_time(d.mode, settle));
      });
}

// No presence check is needed, as the current-mode variable is reached directly rather than
// through an optional view.
bool withdraw_event_on_multi_modal_mode_changed(pattern::unit::MultiModalControlFunction& function) {
  return function.get_current_mode().remove_on_changed(ON_MULTI_MODAL_MODE_CHANGED);
}

} // namespace kx::information_model::event::generation
