/*
 * Holds device subtrees keyed by name directly in the pattern's own domain, using the root path
 * ".". It reports DEVICE as the element pattern type, and its insert call takes an order value.
 * All accessors forward to the Collection base.
 */
#include "kx/information_model/pattern/component/devices.hpp"

namespace kx::information_model::pattern::component {

Devices::Devices()
    : Pattern(pattern_type::COLLECTION_DEVICE, "Contains the device subtrees of the system.", std::nullopt),
      Collection(get_domain(), ".") {}

Devices::Devices(Domain& domain) : Pattern(domain, pattern_type::COLLECTION_DEVICE), Collection(get_domain(), ".") {}

// A function-local static gives every call the same optional holding DEVICE, so the returned
// reference stays valid after the call.
const std::optional<pattern_type::PatternType>& Devices::element_pattern_type() {
  static const std::optional<pattern_type::PatternType> device(pattern_type::DEVICE);
  return device;
}

bool Devices::has_device(const Name& name) const { return has_element(name); }

Device Devices::get_device(const Name& name) { return get_element(name); }

Device Devices::put_device(const Name& name, const Device& device, int order) { return put_element(name, device, order); }

void Devices::remove_device(const Name& name) { remove_element(name); }

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {

// Explicit instantiations of the collection's begin and end for this Devices/Device pairing, and
// of Optional<Devices>.
template Collection<component::Devices, component::Device>::Iterator
Collection<component::Devices, component::Device>::begin();
template Collection<component::Devices, component::Device>::Iterator
Collection<component::Devices, component::Device>::end();
template class detail::OptionalBase<component::Devices>;
template class Optional<component::Devices>;

} // namespace kx::information_model::pattern
