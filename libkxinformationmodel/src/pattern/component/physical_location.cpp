/*
 * Stores a postal-style location as eleven string variables, from country code down to a position
 * within a room. The default constructor creates every variable from two empty strings. The
 * Domain& constructor wraps an existing domain under the ANY type. Each getter binds a Var to its
 * path, and each setter writes through that getter.
 */
#include "kx/information_model/pattern/component/physical_location.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

// Some paths are short codes such as "C", "ST", "L" and "O", while the others are spelled out. The
// domain uses these exact strings as keys, so renaming one changes the stored tree layout.
const Path PhysicalLocation::PATH_COUNTRY_CODE("C");
const Path PhysicalLocation::PATH_STATE("ST");
const Path PhysicalLocation::PATH_LOCALITY("L");
const Path PhysicalLocation::PATH_POSTAL_CODE("PostalCode");
const Path PhysicalLocation::PATH_STREET_1("Street1");
const Path PhysicalLocation::PATH_STREET_2("Street2");
const Path PhysicalLocation::PATH_ORGANIZATION("O");
const Path PhysicalLocation::PATH_SITE("Site");
const Path PhysicalLocation::PATH_BUILDING("Building");
const Path PhysicalLocation::PATH_ROOM("Room");
const Path PhysicalLocation::PATH_POSITION("Position");

// All eleven entries are required and none is left optional, so a fresh location answers every
// getter with a variable built from two empty strings.
PhysicalLocation::PhysicalLocation() : Pattern(pattern_type::ANY, "", std::nullopt) {
  get_domain().put_variable(PATH_COUNTRY_CODE, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_STATE, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_LOCALITY, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_POSTAL_CODE, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_STREET_1, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_STREET_2, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_ORGANIZATION, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_SITE, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_BUILDING, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_ROOM, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_POSITION, Var<std::string>("", "").get_variable(), std::nullopt);
}

// Adds nothing; the getters look each variable up by path, so they depend on the wrapped domain
// already carrying all eleven.
PhysicalLocation::PhysicalLocation(Domain& domain) : Pattern(domain, pattern_type::ANY) {}

Var<std::string> PhysicalLocation::get_country_code() { return Var<std::string>(get_domain().get_variable(PATH_COUNTRY_CODE)); }

// Each value is taken by value and moved into the variable; no format is checked for the country
// code, postal code or any other field.
void PhysicalLocation::set_country_code(std::string country_code) { get_country_code().set(std::move(country_code)); }

Var<std::string> PhysicalLocation::get_state() { return Var<std::string>(get_domain().get_variable(PATH_STATE)); }

void PhysicalLocation::set_state(std::string state) { get_state().set(std::move(state)); }

Var<std::string> PhysicalLocation::get_locality() { return Var<std::string>(get_domain().get_variable(PATH_LOCALITY)); }

void PhysicalLocation::set_locality(std::string locality) { get_locality().set(std::move(locality)); }

Var<std::string> PhysicalLocation::get_postal_code() { return Var<std::string>(get_domain().get_variable(PATH_POSTAL_CODE)); }

void PhysicalLocation::set_postal_code(std::string postal_code) { get_postal_code().set(std::move(postal_code)); }

// The two street lines are kept as separate variables rather than as one list.
Var<std::string> PhysicalLocation::get_street_1() { return Var<std::string>(get_domain().get_variable(PATH_STREET_1)); }

void PhysicalLocation::set_street_1(std::string street_1) { get_street_1().set(std::move(street_1)); }

Var<std::string> PhysicalLocation::get_street_2() { return Var<std::string>(get_domain().get_variable(PATH_STREET_2)); }

void PhysicalLocation::set_street_2(std::string street_2) { get_street_2().set(std::move(street_2)); }

// This organization is its own variable, separate from the Contact organization field.
Var<std::string> PhysicalLocation::get_organization() { return Var<std::string>(get_domain().get_variable(PATH_ORGANIZATION)); }

void PhysicalLocation::set_organization(std::string organization) { get_organization().set(std::move(organization)); }

// Site, building, room and position are plain strings set independently; nothing checks that they
// agree with each other.
Var<std::string> PhysicalLocation::get_site() { return Var<std::string>(get_domain().get_variable(PATH_SITE)); }

void PhysicalLocation::set_site(std::string site) { get_site().set(std::move(site)); }

Var<std::string> PhysicalLocation::get_building() { return Var<std::string>(get_domain().get_variable(PATH_BUILDING)); }

void PhysicalLocation::set_building(std::string building) { get_building().set(std::move(building)); }

Var<std::string> PhysicalLocation::get_room() { return Var<std::string>(get_domain().get_variable(PATH_ROOM)); }

void PhysicalLocation::set_room(std::string room) { get_room().set(std::move(room)); }

Var<std::string> PhysicalLocation::get_position() { return Var<std::string>(get_domain().get_variable(PATH_POSITION)); }

void PhysicalLocation::set_position(std::string position) { get_position().set(std::move(position)); }

} // namespace kx::information_model::pattern::component
