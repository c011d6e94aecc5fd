#pragma once

#include <optional>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/name.hpp"

namespace kx::information_model::pattern {

/// A domain that a program adds to the model: its type and everything below it are the creator's.
class Extension : public Pattern {
public:
  /// A new domain of the type, without children.
  Extension(pattern_type::PatternType pattern_type);
  /// A view; with an expected type the domain's type must be it or derive from it, without one
  /// any domain is accepted (so the collection wraps its elements unchecked).
  Extension(Domain& domain, const std::optional<pattern_type::PatternType>& expected = std::nullopt);
};

/// The extensions of the model (type common.Collection[common.Extension]): the elements are direct
/// children of the collection's domain, beside its counter.
class Extensions : public Pattern, public Collection<Extensions, Extension> {
public:
  Extensions();
  /// A view; InapplicablePattern unless the type is common.Collection[common.Extension] or derives
  /// from it. Adds the counter when it is missing.
  Extensions(Domain& domain);

  /// Advances the counter, then stores a copy under the name (replacing one of that name) and
  /// returns a view of the stored copy.
  Extension put_extension(const Name& name, const Extension& extension);
};

} // namespace kx::information_model::pattern
