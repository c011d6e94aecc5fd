/*
 * Walks a system's units and devices and registers, or later removes, the change listeners that
 * turn model writes into events in an event store. Devices get name and location listeners. Units
 * get an active-program listener and, for each function, enabled and state listeners plus a group
 * chosen by kind_of. The function's own sub-functions are then visited recursively, and so are a
 * multi-modal function's modes. Withdrawal walks the same tree and classifies each function again
 * at that time, so it removes the group matching the function's current type.
 */
#include "kx/information_model/event/generation/common_events.hpp"

#include "framework.hpp"
#include "kx/information_model/event/generation/active_program_state.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/alarm_state.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/event/generation/lid_door_state.hpp"
#include "kx/information_model/event/generation/multi_modal_mode.hpp"
#include "kx/information_model/event/generation/name_location.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::Optional;
using pattern::component::Device;
using pattern::unit::Function;
using pattern::unit::Unit;

/// The settle time of the function enabled and function state listeners.
constexpr std::chrono::milliseconds FUNCTION_SETTLE = 1000ms;

// The listener group a function gets on top of the enabled and state listeners; other means none.
enum class Kind { timer, control, multi_modal, lid_door, other };

/// The first of the specialised kinds the function's type is or derives from.
Kind kind_of(Function& function) {
  // Checked in this order, so a type that is or derives from more than one of these patterns falls
  // into the earliest match; e.g. a type based on both TIMER_FUNCTION and CONTROL_FUNCTION is
  // treated as a timer.
  const pattern_type::PatternType& type = function.get_domain().get_pattern_type();
  if (pattern_type::TIMER_FUNCTION.is_base_of(type)) {
    return Kind::timer;
  }
  if (pattern_type::CONTROL_FUNCTION.is_base_of(type)) {
    return Kind::control;
  }
  if (pattern_type::MULTI_MODAL_CONTROL_FUNCTION.is_base_of(type)) {
    return Kind::multi_modal;
  }
  if (pattern_type::LID_DOOR_FUNCTION.is_base_of(type)) {
    return Kind::lid_door;
  }
  return Kind::other;
}

/// Calls each(sub) for every sub-function of the function, in collection order.
template <typename Each>
void for_each_sub_function(Function& function, Each each) {
  // A function without a Functions collection yields nothing, and each is never called.
  Optional<pattern::unit::Functions> subs = function.get_functions();
  if (pattern::unit::Functions* present = detail::reach(subs)) {
    for (Function sub : *present) {
      each(sub);
    }
  }
}

} // namespace

// Units are handled before devices; the settle time reaches only the kind-specific function
// listeners.
void raise_common_events(IEventDAO& dao, pattern::System& system, std::chrono::milliseconds settle) {
  Optional<pattern::unit::Units> units = system.get_units();
  if (pattern::unit::Units* present = detail::reach(units)) {
    for (Unit unit : *present) {
      raise_common_events(dao, unit, settle);
    }
  }
  Optional<pattern::component::Devices> devices = system.get_devices();
  if (pattern::component::Devices* present = detail::reach(devices)) {
    for (Device device : *present) {
      raise_common_events(dao, device, settle);
    }
  }
}

// Device listeners are not debounced, so the settle argument is ignored. The location listeners
// are always attempted, and the name listener only when the device has a name variable.
void raise_common_events(IEventDAO& dao, Device& device, std::chrono::milliseconds) {
  pattern::component::Location location = device.get_location();
  raise_event_on_location_changed(dao, location);
  Optional<pattern::Var<std::string>> name = device.get_name();
  if (pattern::Var<std::string>* present = detail::reach(name)) {
    raise_event_on_name_changed(dao, *present);
  }
}

// A unit without Programming still gets its function listeners, and one without Functions gets
// only the program listener.
void raise_common_events(IEventDAO& dao, Unit& unit, std::chrono::milliseconds settle) {
  Optional<pattern::unit::Programming> programming = unit.get_programming();
  if (pattern::unit::Programming* present = detail::reach(programming)) {
    raise_event_on_active_program_state_changed(dao, *present);
  }
  Optional<pattern::unit::Functions> functions = unit.get_functions();
  if (pattern::unit::Functions* present = detail::reach(functions)) {
    for (Function function : *present) {
      raise_common_events(dao, unit, function, settle);
    }
  }
}

void raise_common_events(IEventDAO& dao, Unit& unit, Function& function, std::chrono::milliseconds settle) {
  // Enabled and state always use the fixed FUNCTION_SETTLE rather than the caller's settle. Each
  // returns false without registering when the function lacks the variable, and the results are
  // ignored here.
  raise_event_on_function_enabled_changed(dao, function, FUNCTION_SETTLE);
  raise_event_on_function_state_changed(dao, unit, function, FUNCTION_SETTLE);
  Domain& domain = function.get_domain();
  switch (kind_of(function)) {
  case Kind::timer: {
    pattern::unit::TimerFunction timer(domain);
    raise_event_on_sp_changed(dao, unit, timer, settle);
    break;
  }
  case Kind::control: {
    // The domain is wrapped as a ControlFunction over Value inside the variant so the alarm
    // helpers can reach its AlarmMonitor; the set point listener gets the plain function view.
    const FunctionVariant control{pattern::unit::ControlFunction<Value>(domain)};
    raise_event_on_alarm_limit_changed(dao, control, settle);
    raise_event_on_alarm_enabled_changed(dao, control, settle);
    raise_event_on_alarm_state_changed(dao, control, settle);
    raise_event_on_sp_changed(dao, unit, function, settle);
    break;
  }
  case Kind::multi_modal: {
    pattern::unit::MultiModalControlFunction multi_modal(domain);
    raise_event_on_multi_modal_mode_changed(dao, unit, multi_modal, settle);
    // Each mode gets the full treatment as a function, including its own sub-functions; its set
    // point report checks whether it is the current mode.
    for (Function mode : multi_modal.get_modes()) {
      raise_common_events(dao, unit, mode, settle);
    }
    break;
  }
  case Kind::lid_door: {
    // A lid or door reports its state through its own listener.
    withdraw_event_on_function_state_changed(function);
    // The lid/door state listener reports without a settle time; its alarms go through the same
    // variant-based helpers as a control function's.
    pattern::unit::LidDoorFunction lid(domain);
    raise_event_on_lid_door_state_changed(dao, lid);
    const FunctionVariant alarms{lid};
    raise_event_on_alarm_limit_changed(dao, alarms, settle);
    raise_event_on_alarm_enabled_changed(dao, alarms, settle);
    raise_event_on_alarm_state_changed(dao, alarms, settle);
    break;
  }
  case Kind::other:
    break;
  }
  // Sub-functions come last for every kind, including other, so each nesting level adds one
  // recursion level.
  for_each_sub_function(function, [&](Function& sub) { raise_common_events(dao, unit, sub, settle); });
}

// Mirrors the raising walk: units first, then devices.
void withdraw_common_events(pattern::System& system) {
  Optional<pattern::unit::Units> units = system.get_units();
  if (pattern::unit::Units* present = detail::reach(units)) {
    for (Unit unit : *present) {
      withdraw_common_events(unit);
    }
  }
  Optional<pattern::component::Devices> devices = system.get_devices();
  if (pattern::component::Devices* present = detail::reach(devices)) {
    for (Device device : *present) {
      withdraw_common_events(device);
    }
  }
}

void withdraw_common_events(Device& device) {
  pattern::component::Location location = device.get_location();
  withdraw_event_on_location_changed(location);
  Optional<pattern::Var<std::string>> name = device.get_name();
  if (pattern::Var<std::string>* present = detail::reach(name)) {
    withdraw_event_on_name_changed(*present);
  }
}

void withdraw_common_events(Unit& unit) {
  Optional<pattern::unit::Programming> programming = unit.get_programming();
  if (pattern::unit::Programming* present = detail::reach(programming)) {
    withdraw_event_on_active_program_state_changed(*present);
  }
  Optional<pattern::unit::Functions> functions = unit.get_functions();
  if (pattern::unit::Functions* present = detail::reach(functions)) {
    for (Function function : *present) {
      withdraw_common_events(function);
    }
  }
}

// The kind is decided from the function's current pattern type, so withdrawal targets the
// listeners of that kind.
void withdraw_common_events(Function& function) {
  Domain& domain = function.get_domain();
  switch (kind_of(function)) {
  case Kind::timer:
    // The timer's set point is reached through the plain function view at the same SP path the
    // TimerFunction listener used.
    withdraw_event_on_sp_changed(function);
    break;
  case Kind::control: {
    const FunctionVariant control{pattern::unit::ControlFunction<Value>(domain)};
    withdraw_event_on_alarm_limit_changed(control);
    withdraw_event_on_alarm_enabled_changed(control);
    withdraw_event_on_alarm_state_changed(control);
    withdraw_event_on_sp_changed(function);
    break;
  }
  case Kind::multi_modal: {
    pattern::unit::MultiModalControlFunction multi_modal(domain);
    withdraw_event_on_multi_modal_mode_changed(multi_modal);
    for (Function mode : multi_modal.get_modes()) {
      withdraw_common_events(mode);
    }
    break;
  }
  case Kind::lid_door: {
    pattern::unit::LidDoorFunction lid(domain);
    withdraw_event_on_lid_door_state_changed(lid);
    const FunctionVariant alarms{lid};
    withdraw_event_on_alarm_limit_changed(alarms);
    withdraw_event_on_alarm_enabled_changed(alarms);
    withdraw_event_on_alarm_state_changed(alarms);
    break;
  }
  case Kind::other:
    break;
  }
  // Enabled and state are withdrawn for every kind; for a lid/door the state listener was already
  // withdrawn right after raising.
  withdraw_event_on_function_enabled_changed(function);
  withdraw_event_on_function_state_changed(function);
  for_each_sub_function(function, [](Function& sub) { withdraw_common_events(sub); });
}

} // namespace kx::information_model::event::generation
