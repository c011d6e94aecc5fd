#pragma once

#include <variant>

#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::logic {

/// A function whose alarm state comes from alarm monitors.
using AlarmingFunction = std::variant<pattern::unit::ControlFunction<Value>, pattern::unit::LidDoorFunction>;

/// Carries every write of a monitor's "State" into the function's "AggregateAlarmState" ("Idle";
/// "WarnLow"/"WarnHigh" as "Warn"; "AlarmLow"/"AlarmHigh" as "Alarm"), through a listener on the
/// "State" of the control function's monitor or of each member of the lid/door "Alarms". With
/// several monitors the one written last decides. Computes nothing at once. False without
/// "AggregateAlarmState", without monitors, or when every listener is already there; a monitor
/// without "State" fails with PathNotFoundException.
bool apply_alarm_state_to_aggregate_alarm_state_logic(AlarmingFunction function);

/// Removes the listeners from the monitors present now; the aggregate state keeps its value. True
/// when at least one was removed.
bool withdraw_alarm_state_to_aggregate_alarm_state_logic(AlarmingFunction function);

} // namespace kx::information_model::logic
