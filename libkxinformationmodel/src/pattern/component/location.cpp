/*
 * Wraps a LOCATION-typed domain whose one child, created by the default constructor, is the
 * PhysicalLocation subtree that get_physical_location returns.
 */
#include "kx/information_model/pattern/component/location.hpp"

namespace kx::information_model::pattern::component {

const Path Location::PATH_PHYSICAL_LOCATION("PhysicalLocation");

Location::Location() : Pattern(pattern_type::LOCATION, "", std::nullopt) {
  get_domain().put_domain(PATH_PHYSICAL_LOCATION, PhysicalLocation().get_domain(), std::nullopt);
}

// Adds nothing; the getter expects the PhysicalLocation child to exist already.
Location::Location(Domain& domain) : Pattern(domain, pattern_type::LOCATION) {}

PhysicalLocation Location::get_physical_location() {
  return PhysicalLocation(get_domain().get_domain(PATH_PHYSICAL_LOCATION));
}

} // namespace kx::information_model::pattern::component
