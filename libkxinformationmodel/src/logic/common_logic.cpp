/*
 * Walks a system, unit or function tree and installs (apply) or removes (withdraw) the shared
 * logic on every function. A unit first gets aggregate-alarm-state logic. Then each function gets
 * aggregate-alarm-state and history-suggested logic, plus further logic chosen by the kind its
 * pattern type resolves to. Multi-modal functions recurse into their modes, and every function
 * then recurses into its nested sub-functions with the same unit and settle time. Devices are
 * accepted but nothing is done for them.
 */
#include "kx/information_model/logic/common_logic.hpp"

#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"
#include "kx/information_model/logic/alarm_state_to_aggregate_alarm_state_logic.hpp"
#include "kx/information_model/logic/controlled_function_alarm_monitor_logic.hpp"
#include "kx/information_model/logic/history_suggested_logic.hpp"
#include "kx/information_model/logic/sps_recently_used_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/value.hpp"
#include "reach.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Optional;
using pattern::component::Device;
using pattern::component::Devices;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::Functions;
using pattern::unit::LidDoorFunction;
using pattern::unit::MultiModalControlFunction;
using pattern::unit::TimerFunction;
using pattern::unit::Unit;
using pattern::unit::Units;

// Passed as the length cap of each recently-used set-point list. It must stay at least 1, because
// that logic rejects zero.
constexpr unsigned long RECENTLY_USED_COUNT = 10;

enum class KIND { TIMER, CONTROL, MULTI_MODAL, LID_DOOR, OTHER };

// The checks run in this order and the first match wins. A type derived from several of these
// bases therefore resolves to the earliest one.
KIND kind_of(Function& function) {
  const pattern_type::PatternType& type = function.get_domain().get_pattern_type();
  if (pattern_type::TIMER_FUNCTION.is_base_of(type)) {
    return KIND::TIMER;
  }
  if (pattern_type::CONTROL_FUNCTION.is_base_of(type)) {
    return KIND::CONTROL;
  }
  if (pattern_type::MULTI_MODAL_CONTROL_FUNCTION.is_base_of(type)) {
    return KIND::MULTI_MODAL;
  }
  if (pattern_type::LID_DOOR_FUNCTION.is_base_of(type)) {
    return KIND::LID_DOOR;
  }
  return KIND::OTHER;
}

/// Every element of an optional collection; nothing when it is absent or its parent is gone.
template <typename C, typename Visit>
void for_each_in(Optional<C> collection, Visit visit) {
  // An absent collection visits nothing, so callers need no has_value check of their own.
  if (C* present = detail::reach(collection)) {
    for (auto element : *present) {
      visit(element);
    }
  }
}

// The unit is passed down so that recently-used logic can read the unit's state for functions
// nested at any depth.
void apply_to_function(Unit& unit, Function& function, std::chrono::milliseconds settle_time) {
  apply_aggregate_alarm_state_logic(function);
  apply_history_suggested_logic(function);
  switch (kind_of(function)) {
  case KIND::TIMER: {
    // Builds a typed view over the same domain, because the recently-used logic takes the function
    // as that view type.
    TimerFunction timer(function.get_domain());
    apply_sps_recently_used_logic(unit, timer, settle_time, RECENTLY_USED_COUNT);
    break;
  }
  case KIND::CONTROL: {
    ControlFunction<Value> control(function.get_domain());
    // The alarm mapping goes in before the controlled alarm monitor logic, which writes the
    // monitor's "State" that this mapping listens to.
    apply_alarm_state_to_aggregate_alarm_state_logic(control);
    apply_sps_recently_used_logic(unit, control, settle_time, RECENTLY_USED_COUNT);
    apply_controlled_function_alarm_monitor_logic(control, settle_time);
    break;
  }
  case KIND::MULTI_MODAL: {
    MultiModalControlFunction multi_modal(function.get_domain());
    // Modes are treated as full functions, so each mode gets the whole set of logic, including its
    // own sub-functions.
    for (Function mode : multi_modal.get_modes()) {
      apply_to_function(unit, mode, settle_time);
    }
    break;
  }
  case KIND::LID_DOOR:
    apply_alarm_state_to_aggregate_alarm_state_logic(LidDoorFunction(function.get_domain()));
    break;
  case KIND::OTHER:
    break;
  }
  // Runs for every kind, including OTHER. Recursion depth follows the nesting depth of the
  // function tree.
  for_each_in(function.get_functions(),
              [&](Function sub_function) { apply_to_function(unit, sub_function, settle_time); });
}

} // namespace

// Units are processed before devices. Device handling is empty, so only units receive logic.
void apply_common_logic(pattern::System& system, std::chrono::milliseconds settle_time) {
  for_each_in(system.get_units(), [&](Unit unit) { apply_common_logic(unit, settle_time); });
  for_each_in(system.get_devices(), [&](Device device) { apply_common_logic(device, settle_time); });
}

// The unit's own aggregate logic is installed before any function logic, and it covers only the
// unit's direct functions.
void apply_common_logic(Unit& unit, std::chrono::milliseconds settle_time) {
  apply_aggregate_alarm_state_logic(unit);
  for_each_in(unit.get_functions(), [&](Function function) { apply_to_function(unit, function, settle_time); });
}

// Re-installs the unit's aggregate logic and then handles one function subtree, as when a single
// function is added to an existing unit.
void apply_common_logic(Unit& unit, Function& function, std::chrono::milliseconds settle_time) {
  apply_aggregate_alarm_state_logic(unit);
  apply_to_function(unit, function, settle_time);
}

void apply_common_logic(Device&, std::chrono::milliseconds) {}

// Mirrors the walk of apply_common_logic, removing listeners by name where the apply side
// installed them.
void withdraw_common_logic(pattern::System& system) {
  for_each_in(system.get_units(), [](Unit unit) { withdraw_common_logic(unit); });
  for_each_in(system.get_devices(), [](Device device) { withdraw_common_logic(device); });
}

void withdraw_common_logic(Unit& unit) {
  withdraw_aggregate_alarm_state_logic(unit);
  for_each_in(unit.get_functions(), [](Function function) { withdraw_common_logic(function); });
}

// Recurses into modes and sub-functions the same way apply_to_function does, so each nested
// function is reached again.
void withdraw_common_logic(Function& function) {
  withdraw_aggregate_alarm_state_logic(function);
  switch (kind_of(function)) {
  case KIND::TIMER: {
    TimerFunction timer(function.get_domain());
    withdraw_sps_recently_used_logic(timer);
    break;
  }
  case KIND::CONTROL: {
    ControlFunction<Value> control(function.get_domain());
    withdraw_alarm_state_to_aggregate_alarm_state_logic(control);
    withdraw_sps_recently_used_logic(control);
    break;
  }
  case KIND::MULTI_MODAL: {
    MultiModalControlFunction multi_modal(function.get_domain());
    for (Function mode : multi_modal.get_modes()) {
      withdraw_common_logic(mode);
    }
    break;
  }
  case KIND::LID_DOOR:
    withdraw_alarm_state_to_aggregate_alarm_state_logic(LidDoorFunction(function.get_domain()));
    break;
  case KIND::OTHER:
    break;
  }
  for_each_in(function.get_functions(), [](Function sub_function) { withdraw_common_logic(sub_function); });
}

void withdraw_common_logic(Device&) {}

} // namespace kx::information_model::logic
