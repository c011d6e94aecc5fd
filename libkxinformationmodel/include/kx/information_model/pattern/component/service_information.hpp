#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// The service counters of a component: total operation time and cycles, both optional. Its
/// domain has the type common.Any; its wrap accepts any domain.
class ServiceInformation : public Pattern {
public:
  static const Path PATH_TOTAL_OPERATION_TIME;
  static const Path PATH_TOTAL_OPERATION_CYCLES;

  ServiceInformation();
  ServiceInformation(Domain& domain);

  Optional<Var<Duration>> get_total_operation_time();
  /// Writes or creates the child; an empty value removes it when present.
  void set_total_operation_time(std::optional<Duration> total_operation_time);
  Optional<Var<unsigned int>> get_total_operation_cycles();
  /// Writes or creates the child; an empty value removes it when present.
  void set_total_operation_cycles(std::optional<unsigned int> total_operation_cycles);
};

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
extern template class detail::OptionalBase<component::ServiceInformation>;
extern template class Optional<component::ServiceInformation>;
} // namespace kx::information_model::pattern
