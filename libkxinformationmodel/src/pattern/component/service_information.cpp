/*
 * Wraps a domain that carries two optional service counters: a total operation time and a total
 * operation-cycle count. Both are reached through make_optional, so neither exists until it is
 * assigned.
 */
#include "kx/information_model/pattern/component/service_information.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path ServiceInformation::PATH_TOTAL_OPERATION_TIME("TotalOperationTime");
const Path ServiceInformation::PATH_TOTAL_OPERATION_CYCLES("TotalOperationCycles");

// Creates an ANY-typed domain with no variables, because both counters are optional.
ServiceInformation::ServiceInformation() : Pattern(pattern_type::ANY, "", std::nullopt) {
}

// std::nullopt as the expected type skips the type check, so any domain is accepted.
ServiceInformation::ServiceInformation(Domain& domain) : Pattern(domain, std::nullopt) {}

Optional<Var<Duration>> ServiceInformation::get_total_operation_time() { return make_optional<Var<Duration>>(*this, PATH_TOTAL_OPERATION_TIME); }

void ServiceInformation::set_total_operation_time(std::optional<Duration> total_operation_time) { get_total_operation_time().assign(total_operation_time); }

Optional<Var<unsigned int>> ServiceInformation::get_total_operation_cycles() { return make_optional<Var<unsigned int>>(*this, PATH_TOTAL_OPERATION_CYCLES); }

void ServiceInformation::set_total_operation_cycles(std::optional<unsigned int> total_operation_cycles) { get_total_operation_cycles().assign(total_operation_cycles); }

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
template class detail::OptionalBase<component::ServiceInformation>;
template class Optional<component::ServiceInformation>;
} // namespace kx::information_model::pattern
