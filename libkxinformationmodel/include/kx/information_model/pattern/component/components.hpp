#pragma once

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/component/component.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/structure/name.hpp"

namespace kx::information_model::pattern::component {

/// The sub-components of a component (type common.Collection[common.Component]): the elements
/// are direct children of the collection's domain, beside its counter.
class Components : public Pattern, public Collection<Components, Component> {
public:
  Components();
  /// A view; InapplicablePattern unless the type is common.Collection[common.Component] or derives
  /// from it. Adds the counter when it is missing.
  Components(Domain& domain);

  bool has_component(const Name& name) const;
  Component get_component(const Name& name);
  /// Advances the counter and stores a copy under the name. The stored copy is wrapped last, so a
  /// component of a type that is no component stays stored and InapplicablePattern is thrown.
  Component put_component(const Name& name, const Component& component);
  /// Advances the counter, then removes the element (PathNotFoundException when absent).
  void remove_component(const Name& name);
};

} // namespace kx::information_model::pattern::component
