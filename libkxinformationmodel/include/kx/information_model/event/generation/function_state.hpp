#pragma once

#include <chrono>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnFunctionEnabledChangedEvent" on the function's "Enabled": a settled switch
/// raises function enabled or function disabled. False when the function has no "Enabled" or the
/// listener is already there.
bool raise_event_on_function_enabled_changed(IEventDAO& dao, pattern::unit::Function& function,
                                             std::chrono::milliseconds settle);

/// Removes the listener; false when the function has no "Enabled" or there was none.
bool withdraw_event_on_function_enabled_changed(pattern::unit::Function& function);

/// Registers "_OnFunctionStateChangedEvent" on the function's "State": a settled state raises
/// function turned on, turned off or error. Nothing while the unit's "UnitState" is
/// "AutomaticallyRunning". False when the function has no "State" or the listener is already
/// there; PathNotFoundException for a unit without "UnitState".
bool raise_event_on_function_state_changed(IEventDAO& dao, pattern::unit::Unit& unit, pattern::unit::Function& function,
                                           std::chrono::milliseconds settle);

/// Removes the listener; false when the function has no "State" or there was none.
bool withdraw_event_on_function_state_changed(pattern::unit::Function& function);

} // namespace kx::information_model::event::generation
