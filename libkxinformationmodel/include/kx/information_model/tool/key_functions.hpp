#pragma once

#include "kx/information_model/pattern/unit/unit.hpp"

namespace kx::information_model::tool {

/// Lists the unit's active program among its key functions: the path from the unit's "General" to
/// "Programming/ActiveProgram" is appended to "KeyFunctions" unless it is there already. The list
/// is written back (hook and listeners) on every call that finds a "Programming"; a unit without
/// one is not touched. When the active program cannot be found, the unchanged list is written
/// back and that error reaches the caller; a failing write-back after a successful edit reaches
/// the caller too.
void insert_active_program_to_key_functions(pattern::unit::Unit& unit);

/// Removes every entry naming the unit's active program from "KeyFunctions", keeping the others
/// in their order; written back and failing as insert_active_program_to_key_functions.
void remove_active_program_from_key_functions(pattern::unit::Unit& unit);

} // namespace kx::information_model::tool
