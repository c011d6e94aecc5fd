/*
 * Reports a debounced set point change of a timer, a control function or a mode, with the previous
 * and new settled values and the variable's engineering unit. The set point is read as a generic
 * Value so any type works. Writes are ignored while the unit runs automatically, and a mode of a
 * multi-modal function reports only while it is the current mode.
 */
#include "kx/information_model/event/generation/sp.hpp"

#include <memory>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/structure/item_type.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::Function;
using symbol_list::UNIT_STATE;

// Owned by the listener; sp is the watched set point.
struct Data {
  Var<UNIT_STATE> unit_state;
  Function function;
  Var<Value> sp;
};

// Every function's set point is looked up at the timer function's SP path.
Optional<Var<Value>> sp_of(Function& function) {
  return pattern::make_optional<Var<Value>>(function, pattern::unit::TimerFunction::PATH_SP);
}

/// False for a mode of a multi-modal control function that is not its current mode.
bool is_current_mode(Function& function) {
  Domain& domain = function.get_domain();
  Item* modes = domain.get_parent();
  // A function not directly under an item named Modes counts as current, so ordinary functions
  // always report.
  if (modes == nullptr || modes->get_name() != "Modes") {
    return true;
  }
  Item* owner = modes->get_parent();
  // The static_cast below relies on this item type check.
  if (owner == nullptr || owner->get_item_type() != ITEM_TYPE::DOMAIN) {
    return true;
  }
  auto& multi_modal = static_cast<Domain&>(*owner);
  // An exact type match rather than is_base_of, so an owner of a derived type is not treated as
  // multi-modal, and its modes report as current.
  if (multi_modal.get_pattern_type() != pattern_type::MULTI_MODAL_CONTROL_FUNCTION) {
    return true;
  }
  const Path current = pattern::unit::MultiModalControlFunction(multi_modal).get_current_mode().get();
  // Compares the last element of the current mode's path with this mode's name; e.g. a current
  // path ending in Heat matches only the mode named Heat.
  return current.get_last_element() == static_cast<const std::string&>(domain.get_name());
}

} // namespace

bool raise_event_on_sp_changed(IEventDAO& dao, pattern::unit::Unit& unit, Function& function,
                               std::chrono::milliseconds settle) {
  Optional<Var<Value>> sp = sp_of(function);
  Var<Value>* present = detail::reach(sp);
  if (present == nullptr) {
    return false;
  }
  auto data = std::make_shared<Data>(Data{unit.get_unit_state(), Function(function), *present});
  return detail::insert_settled(
      data->sp, ON_SP_CHANGED, data, settle,
      [](Data& d) { return d.unit_state.get() == UNIT_STATE::AutomaticallyRunning; },
      [&dao, settle](Data& d, const Value& previous, const Value& current) {
        // Checked when a change settles, not at registration, so a mode reports only while it is
        // the current one.
        if (!is_current_mode(d.function)) {
          return;
        }
        // previous is the last reported value, so the event spans from the last reported set point
        // to the newly settled one.
        Event event = definition::create_sp_changed_event(d.function, previous, current, d.sp.get_engineering_unit());
        detail::hand_over(dao, event, detail::settled_time(d.sp, settle));
      });
}

bool withdraw_event_on_sp_changed(Function& function) {
  Optional<Var<Value>> sp = sp_of(function);
  Var<Value>* present = detail::reach(sp);
  return present != nullptr && present->remove_on_changed(ON_SP_CHANGED);
}

} // namespace kx::information_model::event::generation
