/*
 * Shared constants for the mixer mapping: the type codes compared with the device's type, the
 * model names of the unit's functions, the keys of real-time entries and unit strings. Two helpers
 * add a function's path to, and remove it from, a unit's General lists.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "kx/gateway/version.hpp"
#include "kx/information_model/pattern/unit/general.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/information_model/utility/list_variable.hpp"

namespace kx::gateway {

namespace mixer_names {

// Compared with the cached device type from getType; which functions a unit gets depends on these
// two codes.
inline const std::string MODEL_C = "9608";
inline const std::string MODEL_QUILLAST = "9606";

inline const information_model::Name MIXER("Mixer");
inline const information_model::Name TIME("Time");
inline const information_model::Name TEMPERATURE("Temperature");
inline const information_model::Name LID_TEMPERATURE("LidTemperature");

inline const std::string MIXER_ENTRY = "mixer";
inline const std::string TIMER_ENTRY = "timer";
inline const std::string BLOCK_TEMPERATURE_ENTRY = "block_temperature";

inline const std::string RPM = "rpm";
// Split into two literals so the C is not read as a further hex digit of the escape.
inline const std::string DEGREES = "\xC2\xB0" "C";

}  // namespace mixer_names

/// Firmware newer than this keeps the preventive maintenance.
inline const Version MAINTENANCE_FIRMWARE(2, 1, 1, 0, "", false);

/// Appends the function's path from General to InstalledFunctions, then to KeyFunctions.
inline void list_function(information_model::pattern::unit::General& general, const information_model::Tree& function) {
  const information_model::Path path = general->get_relative_path_to(function);
  information_model::append(general.get_installed_functions(), path);
  information_model::append(general.get_key_functions(), path);
}

/// Removes every entry of the function's path from both lists.
inline void unlist_function(information_model::pattern::unit::General& general, const information_model::Tree& function) {
  const information_model::Path path = general->get_relative_path_to(function);
  // Both lists go through the same read, filter and write-back steps.
  for (auto list : {general.get_installed_functions(), general.get_key_functions()}) {
    std::vector<information_model::Path> paths = list.get();
    // Erase-remove drops every equal path, so a path appended more than once goes entirely; a path
    // not present leaves the list as it was.
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    list.set(std::move(paths));
  }
}

}  // namespace kx::gateway
