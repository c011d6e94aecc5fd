#pragma once

#include <chrono>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnSpChangedEvent" on the function's "SP": a settled set point raises the
/// set-point-changed event with the old and the new value. Nothing while the unit's "UnitState"
/// is "AutomaticallyRunning"; a mode of a multi-modal control function reports only while it is
/// the current mode. False when the function has no "SP" or the listener is already there;
/// PathNotFoundException for a unit without "UnitState".
bool raise_event_on_sp_changed(IEventDAO& dao, pattern::unit::Unit& unit, pattern::unit::Function& function,
                               std::chrono::milliseconds settle);

/// Removes the listener; false when the function has no "SP" or there was none.
bool withdraw_event_on_sp_changed(pattern::unit::Function& function);

} // namespace kx::information_model::event::generation
