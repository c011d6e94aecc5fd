#pragma once

#include <chrono>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnMultiModalModeChangedEvent" on the function's "Mode": a settled mode raises the
/// mode-changed event naming the last element of the new path (the empty text for a path without
/// elements). Nothing while the unit's "UnitState" is "AutomaticallyRunning". False when the
/// listener is already there; PathNotFoundException without "UnitState" or "Mode".
bool raise_event_on_multi_modal_mode_changed(IEventDAO& dao, pattern::unit::Unit& unit,
                                             pattern::unit::MultiModalControlFunction& function,
                                             std::chrono::milliseconds settle);

/// Removes the listener; false when there was none. PathNotFoundException without "Mode".
bool withdraw_event_on_multi_modal_mode_changed(pattern::unit::MultiModalControlFunction& function);

} // namespace kx::information_model::event::generation
