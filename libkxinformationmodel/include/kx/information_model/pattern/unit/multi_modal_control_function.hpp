#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::unit {

/// One quantity controlled in interchangeable ways (type common.MultiModalControlFunction): the
/// modes as functions in "Modes" and, in "Mode", the path from this function to the mode in force.
class MultiModalControlFunction : public Function {
public:
  /// The modes (type common.Collection[common.ControlFunction]), viewed as functions; the element
  /// name "DomainVersion" is refused with std::invalid_argument by every put and remove.
  class Modes : public Pattern, public Collection<Modes, Function> {
  public:
    Modes();
    /// A view; InapplicablePattern unless the type is common.Collection[common.ControlFunction] or
    /// derives from it. Adds the counter when it is missing.
    Modes(Domain& domain);

    /// The type an element must have to be iterated.
    static const std::optional<pattern_type::PatternType>& element_pattern_type();

    bool has_mode(const Name& name) const;
    Function get_mode(const Name& name);
    Function put_mode(const Name& name, const Function& mode);
    /// "Mode" is not touched, also when it names this mode.
    void remove_mode(const Name& name);
  };

  static const Path PATH_CMD;
  static const Path PATH_STATE;
  static const Path PATH_MODE;
  static const Path PATH_MODES;

  /// A new function of that item name: "Mode" the empty path and an empty "Modes".
  explicit MultiModalControlFunction(std::string item_name);
  MultiModalControlFunction();
  /// A view; InapplicablePattern naming common.Function for a domain that is no function, naming
  /// common.MultiModalControlFunction for a function of another kind.
  MultiModalControlFunction(Domain& domain);

  Var<Path> get_current_mode();
  /// Writes the path from this function to the mode of that name into "Mode" (hook and listeners
  /// on every call). PathNotFoundException for an unknown mode, nothing written then.
  void set_current_mode(const Name& name);
  /// Adds the counter to a "Modes" that lacks it.
  Modes get_modes();
  Optional<Var<symbol_list::STATE>> get_state();
  void set_state(std::optional<symbol_list::STATE> state);
  Optional<Var<symbol_list::CMD>> get_cmd();
  void set_cmd(std::optional<symbol_list::CMD> cmd);
};

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
extern template class Collection<unit::MultiModalControlFunction::Modes, unit::Function>;
} // namespace kx::information_model::pattern
