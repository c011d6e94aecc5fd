#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::component {

/// The software update of a component (type common.SoftwareUpdate): package address, revision,
/// changes, command, state and result. The writable flags are for the servers; they do not
/// restrict the setters.
class SoftwareUpdate : public Pattern {
public:
  static const Path PATH_URL;
  static const Path PATH_SOFTWARE_REVISION;
  static const Path PATH_CHANGES;
  static const Path PATH_CMD;
  static const Path PATH_STATE;
  static const Path PATH_RESULT;

  SoftwareUpdate();
  SoftwareUpdate(Domain& domain);

  Var<std::string> get_url();
  void set_url(std::string url);
  Var<std::string> get_software_revision();
  void set_software_revision(std::string software_revision);
  Var<std::vector<std::string>> get_changes();
  void set_changes(std::vector<std::string> changes);
  Var<symbol_list::SOFTWARE_UPDATE_CMD> get_cmd();
  void set_cmd(symbol_list::SOFTWARE_UPDATE_CMD cmd);
  Var<symbol_list::SOFTWARE_UPDATE_STATE> get_state();
  void set_state(symbol_list::SOFTWARE_UPDATE_STATE state);
  Var<std::string> get_result();
  void set_result(std::string result);
};

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
extern template class detail::OptionalBase<component::SoftwareUpdate>;
extern template class Optional<component::SoftwareUpdate>;
} // namespace kx::information_model::pattern
