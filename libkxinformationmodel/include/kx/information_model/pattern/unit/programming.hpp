#pragma once

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::unit {

/// The programming of a unit (type common.Programming): holds the unit's active program.
class Programming : public Pattern {
public:
  static const Path PATH_ACTIVE_PROGRAM;

  /// A new programming domain with a new active program.
  Programming();
  /// A view; InapplicablePattern unless the type is common.Programming or derives from it.
  Programming(Domain& domain);

  /// PathNotFoundException when missing, std::bad_cast for a variable, InapplicablePattern for a
  /// domain of another type.
  ActiveProgram get_active_program();
};

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
extern template class detail::OptionalBase<unit::Programming>;
extern template class Optional<unit::Programming>;
} // namespace kx::information_model::pattern
