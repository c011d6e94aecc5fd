#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/detail/item_wrapper.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"

namespace kx::information_model::pattern {

/// The base of every pattern: a typed handle on one domain. Made new it owns a parentless domain
/// of its type; made on a domain it is a view after the domain's type was checked.
class Pattern : public detail::DomainWrapper {
public:
  /// Owns a new domain of the type.
  Pattern(pattern_type::PatternType type, std::string description, std::optional<Identity> identity);
  /// A view on the domain; with an expected type, the domain's type must be it or derive from it
  /// (pattern_type::InapplicablePattern naming the expected type otherwise).
  Pattern(Domain& domain, const std::optional<pattern_type::PatternType>& expected);
  /// The same with a type always expected, without copying it.
  Pattern(Domain& domain, const pattern_type::PatternType& expected);

  /// Returns when expected is actual or one of its ancestors; InapplicablePattern otherwise.
  static void check_pattern_type(const pattern_type::PatternType& expected, const pattern_type::PatternType& actual);
  /// The same against the wrapped domain's type.
  void check_pattern_type(const pattern_type::PatternType& expected) const;
};

} // namespace kx::information_model::pattern
