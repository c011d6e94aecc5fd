/*
 * Exposes a name-keyed collection of Component elements held directly in the pattern's own domain,
 * since both constructors give the Collection base the root path "."; each accessor only forwards
 * to the matching Collection base call.
 */
#include "kx/information_model/pattern/component/components.hpp"

namespace kx::information_model::pattern::component {


Components::Components()
    : Pattern(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), Collection(get_domain(), ".") {}

Components::Components(Domain& domain)
    : Pattern(domain, pattern_type::COLLECTION_COMPONENT), Collection(get_domain(), ".") {}

bool Components::has_component(const Name& name) const { return has_element(name); }

Component Components::get_component(const Name& name) { return get_element(name); }

Component Components::put_component(const Name& name, const Component& component) { return put_element(name, component); }

void Components::remove_component(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern::component
