#pragma once

#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::logic {

/// Keeps the unit's "AggregateAlarmState" the summary of its direct sub-functions' aggregate
/// states ("Alarm" over "Warn" over "Idle"; disabled sub-functions ignored): a listener on each
/// sub-function's "AggregateAlarmState" present now rewrites the target on every write. Computes
/// nothing at once. False without "Functions" or when every listener is already there;
/// PathNotFoundException for a unit without "AggregateAlarmState".
bool apply_aggregate_alarm_state_logic(pattern::unit::Unit& unit);

/// As for a unit, with the function's own optional "AggregateAlarmState" as the target; false
/// also when the function has none.
bool apply_aggregate_alarm_state_logic(pattern::unit::Function& function);

/// Removes the listeners from the sub-functions present now; the target keeps its value. True
/// when at least one was removed.
bool withdraw_aggregate_alarm_state_logic(pattern::unit::Unit& unit);
bool withdraw_aggregate_alarm_state_logic(pattern::unit::Function& function);

} // namespace kx::information_model::logic
