#pragma once

#include <string>
#include <variant>

#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/structure/value.hpp"

// Event generation: raise_ functions attach one named listener to a model variable, withdraw_
// functions remove it again. Listeners run inside Variable::set_value, on the writer's thread,
// under the tree's exclusive lock, which callers also hold while they register or withdraw.
// Settle-filtered listeners report a value once it has been seen unchanged for the settle time;
// the first settled value after registration is only the baseline, and their events carry the
// variable's timestamp set back by the settle time. Events go to IEventDAO::add_event, whose
// result is not looked at. The store is not owned and must outlive the registrations.
namespace kx::information_model::event::generation {

/// A function whose alarm monitors are watched: a control function (at most one monitor) or a
/// lid/door function (the monitors of its "Alarms").
using FunctionVariant = std::variant<pattern::unit::ControlFunction<Value>, pattern::unit::LidDoorFunction>;

// The names the listeners of event generation are registered under.
inline const std::string ON_FUNCTION_ENABLED_CHANGED = "_OnFunctionEnabledChangedEvent";
inline const std::string ON_FUNCTION_STATE_CHANGED = "_OnFunctionStateChangedEvent";
inline const std::string ON_SP_CHANGED = "_OnSpChangedEvent";
inline const std::string ON_ALARM_BOUND_CHANGED = "_OnAlarmBoundChangedEvent";
inline const std::string ON_ALARM_ENABLED_CHANGED = "_OnAlarmEnabledChangedEvent";
inline const std::string ON_ALARM_STATE_CHANGED = "_OnAlarmStateChangedEvent";
inline const std::string ON_ACTIVE_PROGRAM_STATE_CHANGED = "_OnActiveProgramStateChangedEvent";
inline const std::string ON_LID_DOOR_STATE_CHANGED = "_OnLidDoorStateChangedEvent";
inline const std::string ON_LOCATION_CHANGED = "_OnLocationChangedEvent";
inline const std::string ON_MULTI_MODAL_MODE_CHANGED = "_OnMultiModalModeChangedEvent";
inline const std::string ON_NAME_CHANGED = "_OnNameChangedEvent";

} // namespace kx::information_model::event::generation
