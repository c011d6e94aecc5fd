#pragma once

#include "kx/information_model/pattern/unit/function.hpp"

namespace kx::information_model::logic {

/// Marks the variables whose course matters to clients with the history kind "historySuggested":
/// "PV" and "SP" of a timer, "PV" and a present "SP" of a control function, "State" of a lid or
/// door; any other function is left as it is. Only the property is stored: no timestamp, hook or
/// listener. Always true. PathNotFoundException for a missing mandatory child (marks set before
/// stay).
bool apply_history_suggested_logic(pattern::unit::Function& function);

} // namespace kx::information_model::logic
