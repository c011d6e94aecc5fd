#pragma once

#include <optional>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/structure/name.hpp"

namespace kx::information_model::pattern::unit {

/// The units of a model (type common.Collection[common.Unit]): the elements are direct children
/// of the collection's domain, beside its counter. The element name "DomainVersion" is refused
/// with std::invalid_argument by every put and remove.
class Units : public Pattern, public Collection<Units, Unit> {
public:
  Units();
  /// A view; InapplicablePattern unless the type is common.Collection[common.Unit] or derives
  /// from it. Adds the counter when it is missing.
  Units(Domain& domain);

  /// The type an element must have to be iterated.
  static const std::optional<pattern_type::PatternType>& element_pattern_type();

  bool has_unit(const Name& name) const;
  /// PathNotFoundException when absent, std::bad_cast for a variable, InapplicablePattern for a
  /// domain that is no unit.
  Unit get_unit(const Name& name);
  /// Advances the counter, then stores a copy of the whole unit under the name (replacing one of
  /// that name) and returns a view of the stored copy.
  Unit put_unit(const Name& name, const Unit& unit);
  /// Advances the counter, then removes the element (PathNotFoundException after the counter
  /// moved when there is none).
  void remove_unit(const Name& name);
};

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
extern template class Collection<unit::Units, unit::Unit>;
extern template class detail::OptionalBase<unit::Units>;
extern template class Optional<unit::Units>;
} // namespace kx::information_model::pattern
