/*
 * Defines the preventive-maintenance pattern on top of MaintenanceInformation: a domain holding
 * three margins, an enable flag, an interval and a list of reminder intervals, plus an optional
 * last-operation time. A new instance builds and types its own domain. Wrapping an existing domain
 * only checks that domain's type. Each getter builds a Var bound to the variable stored at a fixed
 * path, and each setter writes through that getter. The optional field goes through Optional and
 * make_optional, so it can be absent from the domain.
 */
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path PreventiveMaintenance::PATH_OPERATION_TIME_MARGIN("OperationTimeMargin");
const Path PreventiveMaintenance::PATH_CALENDAR_MARGIN("CalendarMargin");
const Path PreventiveMaintenance::PATH_OPERATION_CYCLES_MARGIN("OperationCyclesMargin");
const Path PreventiveMaintenance::PATH_OPERATION_TIME_ENABLED("OperationTimeEnabled");
const Path PreventiveMaintenance::PATH_OPERATION_TIME_INTERVAL("OperationTimeInterval");
const Path PreventiveMaintenance::PATH_OPERATION_TIME_REMINDER_INTERVAL("OperationTimeReminderInterval");
const Path PreventiveMaintenance::PATH_OPERATION_TIME_LAST("OperationTimeLast");

// The base constructor runs first. The type is then overwritten with PREVENTIVE_MAINTENANCE so
// that later checks against this type pass. The six mandatory variables start with
// default-constructed values. OperationTimeLast is not created here, because its accessor returns
// an Optional and the entry only exists once it is assigned.
PreventiveMaintenance::PreventiveMaintenance() : MaintenanceInformation() {
  get_domain().set_pattern_type(pattern_type::PREVENTIVE_MAINTENANCE);
  get_domain().put_variable(PATH_OPERATION_TIME_MARGIN, Var<double>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CALENDAR_MARGIN, Var<double>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_CYCLES_MARGIN, Var<double>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_TIME_ENABLED, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_TIME_INTERVAL, Var<Duration>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_TIME_REMINDER_INTERVAL, Var<std::vector<Duration>>().get_variable(), std::nullopt);
}

// The base constructor adopts the domain first. This check then throws
// pattern_type::InapplicablePattern unless PREVENTIVE_MAINTENANCE equals the domain's type or is
// registered as one of its ancestors.
PreventiveMaintenance::PreventiveMaintenance(Domain& domain) : MaintenanceInformation(domain) { check_pattern_type(pattern_type::PREVENTIVE_MAINTENANCE); }

// Each getter looks the variable up again at its path, and the matching setter calls the getter. A
// write therefore lands in the variable stored in the domain, not in a copy held by this wrapper.
Var<double> PreventiveMaintenance::get_operation_time_margin() { return Var<double>(get_domain().get_variable(PATH_OPERATION_TIME_MARGIN)); }

void PreventiveMaintenance::set_operation_time_margin(double operation_time_margin) { get_operation_time_margin().set(std::move(operation_time_margin)); }

Var<double> PreventiveMaintenance::get_calendar_margin() { return Var<double>(get_domain().get_variable(PATH_CALENDAR_MARGIN)); }

void PreventiveMaintenance::set_calendar_margin(double calendar_margin) { get_calendar_margin().set(std::move(calendar_margin)); }

Var<double> PreventiveMaintenance::get_operation_cycles_margin() { return Var<double>(get_domain().get_variable(PATH_OPERATION_CYCLES_MARGIN)); }

void PreventiveMaintenance::set_operation_cycles_margin(double operation_cycles_margin) { get_operation_cycles_margin().set(std::move(operation_cycles_margin)); }

Var<bool> PreventiveMaintenance::get_operation_time_enabled() { return Var<bool>(get_domain().get_variable(PATH_OPERATION_TIME_ENABLED)); }

void PreventiveMaintenance::set_operation_time_enabled(bool operation_time_enabled) { get_operation_time_enabled().set(std::move(operation_time_enabled)); }

Var<Duration> PreventiveMaintenance::get_operation_time_interval() { return Var<Duration>(get_domain().get_variable(PATH_OPERATION_TIME_INTERVAL)); }

void PreventiveMaintenance::set_operation_time_interval(Duration operation_time_interval) { get_operation_time_interval().set(std::move(operation_time_interval)); }

Var<std::vector<Duration>> PreventiveMaintenance::get_operation_time_reminder_interval() { return Var<std::vector<Duration>>(get_domain().get_variable(PATH_OPERATION_TIME_REMINDER_INTERVAL)); }

void PreventiveMaintenance::set_operation_time_reminder_interval(std::vector<Duration> operation_time_reminder_interval) { get_operation_time_reminder_interval().set(std::move(operation_time_reminder_interval)); }

// The Optional refers to this pattern and the path. set_operation_time_last passes its
// std::optional unchanged to assign, so an empty argument goes through the same call as a value.
Optional<Var<Duration>> PreventiveMaintenance::get_operation_time_last() { return make_optional<Var<Duration>>(*this, PATH_OPERATION_TIME_LAST); }

void PreventiveMaintenance::set_operation_time_last(std::optional<Duration> operation_time_last) { get_operation_time_last().assign(operation_time_last); }

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
// Explicit instantiations compile the Optional templates for this component in this translation
// unit.
template class detail::OptionalBase<component::PreventiveMaintenance>;
template class Optional<component::PreventiveMaintenance>;
} // namespace kx::information_model::pattern
