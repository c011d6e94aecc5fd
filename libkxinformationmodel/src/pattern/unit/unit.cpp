/*
 * Defines the top-level unit subtree and the Units collection that holds units by name. Unit's
 * main constructor creates a UNIT domain with an identity built from two strings. It adds
 * AssociatedDevices, ItemName, AggregateAlarmState, UnitState and a General subdomain. Name,
 * Functions, Programming and EventCatalog are optional and are not created. General holds lists of
 * function paths and class names under an ANY-typed domain. Each getter looks its child up by a
 * fixed path on each call and returns a new view.
 */
#include "kx/information_model/pattern/unit/unit.hpp"

#include <utility>

#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/identity.hpp"

namespace kx::information_model::pattern::unit {

// Paths are relative to the General domain.
const Path General::PATH_INSTALLED_FUNCTIONS("InstalledFunctions");
const Path General::PATH_KEY_FUNCTIONS("KeyFunctions");
const Path General::PATH_CLASSES("Classes");

// Paths are relative to the unit's domain; Name is an optional variable separate from the required
// ItemName.
const Path Unit::PATH_ASSOCIATED_DEVICES("AssociatedDevices");
const Path Unit::PATH_ITEM_NAME("ItemName");
const Path Unit::PATH_NAME("Name");
const Path Unit::PATH_AGGREGATE_ALARM_STATE("AggregateAlarmState");
const Path Unit::PATH_UNIT_STATE("UnitState");
const Path Unit::PATH_GENERAL("General");
const Path Unit::PATH_FUNCTIONS("Functions");
const Path Unit::PATH_PROGRAMMING("Programming");
const Path Unit::PATH_EVENT_CATALOG("EventCatalog");

// Uses pattern type ANY, so General carries no specific type of its own.
General::General() : Pattern(pattern_type::ANY, "", std::nullopt) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_INSTALLED_FUNCTIONS, Var<std::vector<Path>>().get_variable(), std::nullopt);
  domain.put_variable(PATH_KEY_FUNCTIONS, Var<std::vector<Path>>().get_variable(), std::nullopt);
  domain.put_variable(PATH_CLASSES, Var<std::vector<std::string>>().get_variable(), std::nullopt);
}

// Passes an empty expected pattern type, unlike the UNIT type passed by Unit's Domain&
// constructor.
General::General(Domain& domain) : Pattern(domain, std::optional<pattern_type::PatternType>()) {}

Var<std::vector<Path>> General::get_installed_functions() {
  return Var<std::vector<Path>>(get_domain().get_variable(PATH_INSTALLED_FUNCTIONS));
}

void General::set_installed_functions(std::vector<Path> paths) { get_installed_functions().set(std::move(paths)); }

Var<std::vector<Path>> General::get_key_functions() { return Var<std::vector<Path>>(get_domain().get_variable(PATH_KEY_FUNCTIONS)); }

void General::set_key_functions(std::vector<Path> paths) { get_key_functions().set(std::move(paths)); }

Var<std::vector<std::string>> General::get_classes() {
  return Var<std::vector<std::string>>(get_domain().get_variable(PATH_CLASSES));
}

void General::set_classes(std::vector<std::string> classes) { get_classes().set(std::move(classes)); }

Unit::Unit(std::string item_name, const std::string& identity_a, const std::string& identity_b)
    : Pattern(pattern_type::UNIT, "", Identity(pattern_type::UNIT, identity_a, identity_b)) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_ASSOCIATED_DEVICES, Var<std::vector<AbsolutePath>>().get_variable(), std::nullopt);
  // ItemName starts with the given item name, unlike the other variables, which start
  // default-built.
  domain.put_variable(PATH_ITEM_NAME, Var<std::string>(std::move(item_name), "").get_variable(), std::nullopt);
  domain.put_variable(PATH_AGGREGATE_ALARM_STATE, Var<symbol_list::AGGREGATE_ALARM_STATE>().get_variable(), std::nullopt);
  domain.put_variable(PATH_UNIT_STATE, Var<symbol_list::UNIT_STATE>().get_variable(), std::nullopt);
  domain.put_domain(PATH_GENERAL, General().get_domain(), std::nullopt);
}

// Delegates with empty strings for the item name and both identity parts.
Unit::Unit() : Unit("", "", "") {}

// Wraps an existing domain and adds nothing; the required getters read children that only the main
// constructor creates.
Unit::Unit(Domain& domain) : Pattern(domain, pattern_type::UNIT) {}

Var<std::vector<AbsolutePath>> Unit::get_associated_devices() {
  return Var<std::vector<AbsolutePath>>(get_domain().get_variable(PATH_ASSOCIATED_DEVICES));
}

void Unit::set_associated_devices(std::vector<AbsolutePath> devices) { get_associated_devices().set(std::move(devices)); }

Var<std::string> Unit::get_item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)); }

void Unit::set_item_name(std::string item_name) { get_item_name().set(std::move(item_name)); }

Var<symbol_list::AGGREGATE_ALARM_STATE> Unit::get_aggregate_alarm_state() {
  return Var<symbol_list::AGGREGATE_ALARM_STATE>(get_domain().get_variable(PATH_AGGREGATE_ALARM_STATE));
}

void Unit::set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE state) { get_aggregate_alarm_state().set(state); }

Var<symbol_list::UNIT_STATE> Unit::get_unit_state() {
  return Var<symbol_list::UNIT_STATE>(get_domain().get_variable(PATH_UNIT_STATE));
}

void Unit::set_unit_state(symbol_list::UNIT_STATE state) { get_unit_state().set(state); }

General Unit::get_general() { return General(get_domain().get_domain(PATH_GENERAL)); }

Optional<Var<std::string>> Unit::get_name() { return make_optional<Var<std::string>>(*this, PATH_NAME); }

// Name is optional, so set_name writes through the make_optional view instead of a required
// variable.
void Unit::set_name(std::optional<std::string> name) { get_name().assign(name); }

// Functions, Programming and EventCatalog are optional subdomains, reached the same way as
// optional variables.
Optional<Functions> Unit::get_functions() { return make_optional<Functions>(*this, PATH_FUNCTIONS); }

Optional<Programming> Unit::get_programming() { return make_optional<Programming>(*this, PATH_PROGRAMMING); }

Optional<EventCatalog> Unit::get_event_catalog() { return make_optional<EventCatalog>(*this, PATH_EVENT_CATALOG); }

// Unlike the element collections of the other unit patterns, this collection carries a
// description.
Units::Units()
    : Pattern(pattern_type::COLLECTION_UNIT, "Contains the unit subtrees of the system.", std::nullopt),
      Collection(get_domain(), ".") {}

Units::Units(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_UNIT), Collection(get_domain(), ".") {}

// Collection elements are typed UNIT, matching the type that Unit's Domain& constructor passes.
const std::optional<pattern_type::PatternType>& Units::element_pattern_type() {
  static const std::optional<pattern_type::PatternType> type(pattern_type::UNIT);
  return type;
}

bool Units::has_unit(const Name& name) const { return has_element(name); }

Unit Units::get_unit(const Name& name) { return get_element(name); }

Unit Units::put_unit(const Name& name, const Unit& unit) { return put_element(name, unit); }

void Units::remove_unit(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Explicit instantiations for the units collection and for Optional<Units>.
template class Collection<unit::Units, unit::Unit>;
template class detail::OptionalBase<unit::Units>;
template class Optional<unit::Units>;
} // namespace kx::information_model::pattern
