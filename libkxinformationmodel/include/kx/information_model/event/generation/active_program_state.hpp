#pragma once

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"

namespace kx::information_model::event::generation {

/// Raises program started, paused, resumed (with the length of the break) and ended from the
/// writes of the active program's "State", stamped with the time of the write. The store must
/// outlive the listener. False when the listener is already registered (that one stays).
/// PathNotFoundException when "ActiveProgram", its "State" or its "Name" is missing.
bool raise_event_on_active_program_state_changed(event::IEventDAO& dao, pattern::unit::Programming& programming);

/// Removes the listener; false when there was none.
bool withdraw_event_on_active_program_state_changed(pattern::unit::Programming& programming);

} // namespace kx::information_model::event::generation
