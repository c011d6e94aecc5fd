#pragma once

#include <chrono>

#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/ievent_dao.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnAlarmStateChangedEvent" on the "State" of each alarm monitor of the function:
/// a settled state raises the process-value event of that state (below or above the alert or
/// warning limit, or value good for "Idle") with the violated limit when the monitor has it.
/// Nothing while the function's "Enabled" (when present) or the monitor's "Enabled" is false.
/// True when a listener was added to at least one monitor; false for a function without
/// monitors. PathNotFoundException for a monitor without "Enabled" or "State" and a lid/door
/// function without "Alarms"; InapplicablePattern for an "AlarmMonitor" of another type.
bool raise_event_on_alarm_state_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle);

/// Removes the listener from every monitor of the function; true when at least one was removed.
bool withdraw_event_on_alarm_state_changed(FunctionVariant function);

} // namespace kx::information_model::event::generation
