/*
 * Defines the event-catalog pattern: an identifier string and a version string reached through
 * Optional accessors. The default constructor creates both entries with empty strings. The setters
 * forward a std::optional to Optional::assign, and set_id_and_version combines the two setters.
 */
#include "kx/information_model/pattern/event_catalog.hpp"

#include <utility>

namespace kx::information_model::pattern {

const Path EventCatalog::PATH_EVENT_CATALOG_ID("EventCatalogId");
const Path EventCatalog::PATH_EVENT_CATALOG_VERSION("EventCatalogVersion");

EventCatalog::EventCatalog() : Pattern(pattern_type::EVENT_CATALOG, "", std::nullopt) {
  // Both entries are created with an empty value and an empty description. They therefore exist
  // after default construction even though their accessors return Optional.
  get_domain().put_variable(PATH_EVENT_CATALOG_ID, Var<std::string>("", "").get_variable(), std::nullopt);
  get_domain().put_variable(PATH_EVENT_CATALOG_VERSION, Var<std::string>("", "").get_variable(), std::nullopt);
}

EventCatalog::EventCatalog(Domain& domain) : Pattern(domain, pattern_type::EVENT_CATALOG) {}

Optional<Var<std::string>> EventCatalog::get_id() { return make_optional<Var<std::string>>(*this, PATH_EVENT_CATALOG_ID); }

void EventCatalog::set_id(std::optional<std::string> id) { get_id().assign(std::move(id)); }

Optional<Var<std::string>> EventCatalog::get_version() {
  return make_optional<Var<std::string>>(*this, PATH_EVENT_CATALOG_VERSION);
}

void EventCatalog::set_version(std::optional<std::string> version) { get_version().assign(std::move(version)); }

// The identifier is written before the version, so if set_id throws, the version is left
// untouched.
void EventCatalog::set_id_and_version(std::optional<std::string> id, std::optional<std::string> version) {
  set_id(std::move(id));
  set_version(std::move(version));
}

template class detail::OptionalBase<EventCatalog>;
template class Optional<EventCatalog>;

} // namespace kx::information_model::pattern
