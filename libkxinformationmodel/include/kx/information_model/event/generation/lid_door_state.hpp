#pragma once

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnLidDoorStateChangedEvent" on the function's "State": every change raises opened,
/// closed (with the time since the opening the listener saw), locked or unlocked, stamped with
/// the time of the write. False when the listener is already there; PathNotFoundException
/// without "State".
bool raise_event_on_lid_door_state_changed(IEventDAO& dao, pattern::unit::LidDoorFunction& function);

/// Removes the listener; false when there was none. PathNotFoundException without "State".
bool withdraw_event_on_lid_door_state_changed(pattern::unit::LidDoorFunction& function);

} // namespace kx::information_model::event::generation
