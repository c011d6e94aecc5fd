#pragma once

#include <chrono>

#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::logic {

/// Keeps the function's "SPsRecentlyUsed" the list of its recent set points, newest first, at
/// most count long: once "SP" has stayed at a new value for the settle time (seen at a write of
/// "SP"), while the unit's "UnitState" is not "AutomaticallyRunning", a present "Enabled" is not
/// false and a present "State" is "On", the value goes to the front and an earlier copy leaves
/// the list (listener "_SpsRecentlyUsedLogic" on "SP"). Writes the list back unchanged at once.
/// False without "SP" or "SPsRecentlyUsed" (nothing written) or when the listener is already
/// there. std::invalid_argument for a count of 0, PathNotFoundException for a unit without
/// "UnitState", std::logic_error "Not implemented" for a list of a type without operations,
/// BadValueTypeException for a list that is no array; nothing is installed then.
bool apply_sps_recently_used_logic(pattern::unit::Unit& unit, pattern::unit::Function& function,
                                   std::chrono::milliseconds settle_time, unsigned long count);

/// Removes the listener (and its pending set point) from "SP"; the list keeps its entries. False
/// without "SP" or without the listener.
bool withdraw_sps_recently_used_logic(pattern::unit::Function& function);

} // namespace kx::information_model::logic
