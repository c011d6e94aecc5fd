#pragma once

#include <string>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::pattern {
class System;
} // namespace kx::information_model::pattern

namespace kx::information_model::event::definition {

/// The prefix of the type identifiers of every event the definitions build.
inline const std::string TYPE_ID_PREFIX = "1111000";

/// The type identifier: prefix, "." and number in decimal.
std::string create_type_id(const std::string& prefix, unsigned int number);

/// The event marking the start of a system's event log; its context is the system's root domain
/// (InvalidAbsolutePathException when that carries no identity). The caller sets the time.
Event create_event_log_started_event(const pattern::System& system);

/// The value as its stream operator writes it, then a blank and the unit when there is one.
/// std::logic_error "Not implemented" for values of a type without operations.
std::string format_value(const Value& value, const std::string& engineering_unit);

} // namespace kx::information_model::event::definition
