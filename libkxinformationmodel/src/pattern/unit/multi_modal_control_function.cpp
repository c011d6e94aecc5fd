/*
 * Models a control function that switches between named modes held in a Modes collection of plain
 * functions. The string constructor retags the Function domain MULTI_MODAL_CONTROL_FUNCTION and
 * adds a Mode variable and an empty Modes collection. The Domain& constructor wraps an existing
 * domain after checking that type. The current mode is stored as a path from this function's
 * domain to the chosen mode's domain and is set by name through set_current_mode. State and Cmd
 * are optional children that the constructor does not create.
 */
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

const Path MultiModalControlFunction::PATH_CMD("Cmd");
const Path MultiModalControlFunction::PATH_STATE("State");
const Path MultiModalControlFunction::PATH_MODE("Mode");
const Path MultiModalControlFunction::PATH_MODES("Modes");

MultiModalControlFunction::Modes::Modes()
    : Pattern(pattern_type::COLLECTION_CONTROL_FUNCTION, "", std::nullopt), Collection(get_domain(), ".") {}

MultiModalControlFunction::Modes::Modes(Domain& domain)
    : Pattern(domain, pattern_type::COLLECTION_CONTROL_FUNCTION), Collection(get_domain(), ".") {}

// Collection elements are typed as plain FUNCTION rather than any more specific function type.
const std::optional<pattern_type::PatternType>& MultiModalControlFunction::Modes::element_pattern_type() {
  static const std::optional<pattern_type::PatternType> type(pattern_type::FUNCTION);
  return type;
}

bool MultiModalControlFunction::Modes::has_mode(const Name& name) const { return has_element(name); }

Function MultiModalControlFunction::Modes::get_mode(const Name& name) { return get_element(name); }

Function MultiModalControlFunction::Modes::put_mode(const Name& name, const Function& mode) { return put_element(name, mode); }

void MultiModalControlFunction::Modes::remove_mode(const Name& name) { remove_element(name); }

MultiModalControlFunction::MultiModalControlFunction(std::string item_name) : Function(std::move(item_name)) {
  Domain& domain = get_domain();
  domain.set_pattern_type(pattern_type::MULTI_MODAL_CONTROL_FUNCTION);
  domain.put_variable(PATH_MODE, Var<Path>().get_variable(), std::nullopt);
  domain.put_domain(PATH_MODES, Modes().get_domain(), std::nullopt);
}

MultiModalControlFunction::MultiModalControlFunction() : MultiModalControlFunction(std::string()) {}

MultiModalControlFunction::MultiModalControlFunction(Domain& domain) : Function(domain) {
  check_pattern_type(pattern_type::MULTI_MODAL_CONTROL_FUNCTION);
}

Var<Path> MultiModalControlFunction::get_current_mode() { return Var<Path>(get_domain().get_variable(PATH_MODE)); }

// Looks the mode up by name first, then stores a path relative to this domain rather than the
// name, so Mode points at the mode's own domain. Mode is written only after both the lookup and
// the path computation return.
void MultiModalControlFunction::set_current_mode(const Name& name) {
  Function mode = get_modes().get_mode(name);
  Path path = get_domain().get_relative_path_to(mode.get_domain());
  get_current_mode().set(std::move(path));
}

MultiModalControlFunction::Modes MultiModalControlFunction::get_modes() { return Modes(get_domain().get_domain(PATH_MODES)); }

Optional<Var<symbol_list::STATE>> MultiModalControlFunction::get_state() {
  return make_optional<Var<symbol_list::STATE>>(*this, PATH_STATE);
}

void MultiModalControlFunction::set_state(std::optional<symbol_list::STATE> state) { get_state().assign(state); }

Optional<Var<symbol_list::CMD>> MultiModalControlFunction::get_cmd() { return make_optional<Var<symbol_list::CMD>>(*this, PATH_CMD); }

void MultiModalControlFunction::set_cmd(std::optional<symbol_list::CMD> cmd) { get_cmd().assign(cmd); }

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Explicit instantiation compiles the collection template for Modes in this translation unit.
template class Collection<unit::MultiModalControlFunction::Modes, unit::Function>;
} // namespace kx::information_model::pattern
