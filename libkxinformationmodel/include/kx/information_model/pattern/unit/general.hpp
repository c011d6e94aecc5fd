#pragma once

#include <string>
#include <vector>

#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::unit {

/// The general information of a unit (type common.Any): the installed functions and the key
/// functions as paths relative to this domain, and the unit's class identifiers.
class General : public Pattern {
public:
  static const Path PATH_INSTALLED_FUNCTIONS;
  static const Path PATH_KEY_FUNCTIONS;
  static const Path PATH_CLASSES;

  /// A new domain with the three lists, empty.
  General();
  /// A view of any domain; its type is not checked.
  General(Domain& domain);

  Var<std::vector<Path>> get_installed_functions();
  void set_installed_functions(std::vector<Path> paths);
  Var<std::vector<Path>> get_key_functions();
  void set_key_functions(std::vector<Path> paths);
  Var<std::vector<std::string>> get_classes();
  void set_classes(std::vector<std::string> classes);
};

} // namespace kx::information_model::pattern::unit
