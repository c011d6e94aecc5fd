#pragma once

#include <chrono>

#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnAlarmEnabledChangedEvent" on the "Enabled" of each alarm monitor of the
/// function: a settled switch raises the function's alert enabled or alert disabled event.
/// Nothing while the function's "Enabled" (when present) is false. True when a listener was added
/// to at least one monitor. PathNotFoundException for a monitor without "Enabled" (the monitors
/// before it keep their listeners) and a lid/door function without "Alarms".
bool raise_event_on_alarm_enabled_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle);

/// Removes the listener from every monitor of the function; true when at least one was removed.
bool withdraw_event_on_alarm_enabled_changed(FunctionVariant function);

/// Registers "_OnAlarmBoundChangedEvent" on each present limit ("AlarmLow", "WarnLow",
/// "WarnHigh", "AlarmHigh") of each alarm monitor of the function: a settled change raises the
/// function's parameter-changed event with the old and the new limit. Nothing while the
/// function's "Enabled" (when present) or the monitor's "Enabled" is false. True when at least one
/// limit got a new listener.
bool raise_event_on_alarm_limit_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle);

/// Removes the limit listeners of every monitor of the function; true when at least one was
/// removed.
bool withdraw_event_on_alarm_limit_changed(FunctionVariant function);
/// The same for the present limits of one monitor.
bool withdraw_event_on_alarm_limit_changed(pattern::unit::AlarmMonitor<Value> monitor);
/// The same for one limit variable.
bool withdraw_event_on_alarm_limit_changed(pattern::Var<Value> limit);

} // namespace kx::information_model::event::generation
