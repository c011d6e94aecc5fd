#pragma once

#include <optional>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/structure/name.hpp"

namespace kx::information_model::pattern::component {

/// The devices of the system (type common.Collection[common.Device]): each a direct child of the
/// collection's domain, in the order its caller gave, beside the counter.
class Devices : public Pattern, public Collection<Devices, Device> {
public:
  Devices();
  /// A view; InapplicablePattern unless the type is common.Collection[common.Device] or derives
  /// from it. Adds the counter when it is missing.
  Devices(Domain& domain);

  /// The type an element must have (iteration skips other domains without trying a view).
  static const std::optional<pattern_type::PatternType>& element_pattern_type();

  bool has_device(const Name& name) const;
  Device get_device(const Name& name);
  /// Advances the counter, then stores a copy under the name with the given child order
  /// (replacing one of that name) and returns a view of the copy.
  Device put_device(const Name& name, const Device& device, int order);
  /// Advances the counter, then removes the element (PathNotFoundException when absent).
  void remove_device(const Name& name);
};

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {

extern template Collection<component::Devices, component::Device>::Iterator
Collection<component::Devices, component::Device>::begin();
extern template Collection<component::Devices, component::Device>::Iterator
Collection<component::Devices, component::Device>::end();
extern template class detail::OptionalBase<component::Devices>;
extern template class Optional<component::Devices>;

} // namespace kx::information_model::pattern
