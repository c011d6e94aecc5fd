/*
 * Provides a helper that builds a double-valued ControlFunction. It also explicitly instantiates
 * AlarmMonitor and ControlFunction for Value, double, QUALITATIVE_QUANTIFICATION and Duration,
 * plus the Optional machinery for an untyped AlarmMonitor.
 */
#include "kx/information_model/pattern/unit/control_function.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

// The item name is moved straight into the ControlFunction<double> constructor.
ControlFunction<double> make_function_with_value(std::string item_name) { return ControlFunction<double>(std::move(item_name)); }

// These instantiations compile the templates once here for the four listed value types.
template class AlarmMonitor<Value>;
template class AlarmMonitor<double>;
template class AlarmMonitor<symbol_list::QUALITATIVE_QUANTIFICATION>;
template class AlarmMonitor<Duration>;
template class ControlFunction<Value>;
template class ControlFunction<double>;
template class ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>;
template class ControlFunction<Duration>;

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Instantiates Optional support and make_optional for AlarmMonitor<Value>.
template class detail::OptionalBase<unit::AlarmMonitor<Value>>;
template class Optional<unit::AlarmMonitor<Value>>;
template Optional<unit::AlarmMonitor<Value>> make_optional<unit::AlarmMonitor<Value>>(const detail::DomainWrapper&, Path);
} // namespace kx::information_model::pattern
