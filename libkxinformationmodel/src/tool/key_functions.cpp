#include "kx/information_model/tool/key_functions.hpp"

#include <algorithm>

#include "kx/information_model/pattern/detail/path_list_edit.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"

namespace kx::information_model::tool {

namespace {

// Runs edit on the key-function list and the path from "General" to the active program, inside
// a scoped list edit that writes the list back however the edit ends.
template <typename Edit>
void edit_key_functions(pattern::unit::Unit& unit, Edit edit) {
  pattern::Optional<pattern::unit::Programming> programming = unit.get_programming();
  if (!programming.has_value()) {
    return;
  }
  pattern::unit::General general = unit.get_general();
  pattern::detail::PathListEdit list(general.get_key_functions());
  pattern::unit::ActiveProgram active_program = (*programming).get_active_program();
  edit(list.get(), general.get_domain().get_relative_path_to(active_program.get_domain()));
}

} // namespace

void insert_active_program_to_key_functions(pattern::unit::Unit& unit) {
  edit_key_functions(unit, [](std::vector<Path>& list, const Path& path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) {
      list.push_back(path);
    }
  });
}

void remove_active_program_from_key_functions(pattern::unit::Unit& unit) {
  edit_key_functions(unit, [](std::vector<Path>& list, const Path& path) {
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
  });
}

} // namespace kx::information_model::tool
