#pragma once

#include <string>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/var.hpp"

namespace kx::information_model::event::generation {

/// Registers "_OnNameChangedEvent" on the text variable: every change raises the name-changed
/// event quoting the new text, with the variable as context. False when it is already there.
bool raise_event_on_name_changed(IEventDAO& dao, pattern::Var<std::string>& name);

/// Removes the listener; false when there was none.
bool withdraw_event_on_name_changed(pattern::Var<std::string>& name);

/// Registers "_OnLocationChangedEvent" on the eleven fields of the location's
/// "PhysicalLocation": every change of a field raises one event naming the field and quoting its
/// new text, with the field as context. True when at least one listener was added.
/// PathNotFoundException at a missing child; the fields before it keep their listeners.
bool raise_event_on_location_changed(IEventDAO& dao, pattern::component::Location& location);

/// Removes the listeners from the eleven fields; true when at least one was removed.
bool withdraw_event_on_location_changed(pattern::component::Location& location);

} // namespace kx::information_model::event::generation
