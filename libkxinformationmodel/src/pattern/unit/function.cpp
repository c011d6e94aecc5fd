/*
 * Defines Function, a domain with a mandatory item name and optional enabled flag, aggregate alarm
 * state and nested Functions collection. Functions is a COLLECTION_FUNCTION collection of named
 * Function entries. Because each Function may hold its own Functions, the two types can nest to
 * any depth. The collection methods delegate to the Collection base.
 */
#include "kx/information_model/pattern/unit/function.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

const Path Function::PATH_ENABLED("Enabled");
const Path Function::PATH_ITEM_NAME("ItemName");
const Path Function::PATH_AGGREGATE_ALARM_STATE("AggregateAlarmState");
const Path Function::PATH_FUNCTIONS("Functions");

// Only ItemName is created here. Enabled, AggregateAlarmState and Functions appear only once they
// are assigned or created through their Optional accessors.
Function::Function(std::string item_name) : Pattern(pattern_type::FUNCTION, "", std::nullopt) {
  get_domain().put_variable(PATH_ITEM_NAME, Var<std::string>(std::move(item_name), "").get_variable(), std::nullopt);
}

Function::Function() : Function(std::string()) {}

// Throws pattern_type::InapplicablePattern unless FUNCTION equals the domain's type or is
// registered as one of its ancestors.
Function::Function(Domain& domain) : Pattern(domain, pattern_type::FUNCTION) {}

Var<std::string> Function::get_item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)); }

void Function::set_item_name(std::string item_name) { get_item_name().set(std::move(item_name)); }

Optional<Var<bool>> Function::get_enabled() { return make_optional<Var<bool>>(*this, PATH_ENABLED); }

void Function::set_enabled(std::optional<bool> enabled) { get_enabled().assign(enabled); }

Optional<Var<symbol_list::AGGREGATE_ALARM_STATE>> Function::get_aggregate_alarm_state() {
  return make_optional<Var<symbol_list::AGGREGATE_ALARM_STATE>>(*this, PATH_AGGREGATE_ALARM_STATE);
}

void Function::set_aggregate_alarm_state(std::optional<symbol_list::AGGREGATE_ALARM_STATE> state) {
  get_aggregate_alarm_state().assign(state);
}

// The nested collection is reached through make_optional, so a Function without children has no
// Functions entry.
Optional<Functions> Function::get_functions() { return make_optional<Functions>(*this, PATH_FUNCTIONS); }

Functions::Functions() : Pattern(pattern_type::COLLECTION_FUNCTION, "", std::nullopt), Collection(get_domain(), ".") {}

Functions::Functions(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_FUNCTION), Collection(get_domain(), ".") {}

// A function-local static is created once, so the returned reference stays valid for the whole
// program.
const std::optional<pattern_type::PatternType>& Functions::element_pattern_type() {
  static const std::optional<pattern_type::PatternType> type(pattern_type::FUNCTION);
  return type;
}

bool Functions::has_function(const Name& name) const { return has_element(name); }

Function Functions::get_function(const Name& name) { return get_element(name); }

Function Functions::put_function(const Name& name, const Function& function) { return put_element(name, function); }

void Functions::remove_function(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Explicit instantiations compile the Collection template for Functions with Function elements,
// and the Optional templates for Functions.
template class Collection<unit::Functions, unit::Function>;
template class detail::OptionalBase<unit::Functions>;
template class Optional<unit::Functions>;
} // namespace kx::information_model::pattern
