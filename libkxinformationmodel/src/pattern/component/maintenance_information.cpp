/*
 * Tracks one maintenance item on two schedules, one by calendar time and one by operation cycles.
 * Each schedule has a last value, an enabled flag, an interval and a list of reminder intervals.
 * All nine variables, including the item name, are required and created by the default
 * constructor. Every getter binds a Var to its path, and each setter writes through that getter.
 */
#include "kx/information_model/pattern/component/maintenance_information.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

// Calendar entries use TimePoint and Duration, while operation-cycle entries use unsigned int, so
// the two schedules have parallel shapes but different value types.
const Path MaintenanceInformation::PATH_ITEM_NAME("ItemName");
const Path MaintenanceInformation::PATH_CALENDAR_LAST("CalendarLast");
const Path MaintenanceInformation::PATH_CALENDAR_ENABLED("CalendarEnabled");
const Path MaintenanceInformation::PATH_CALENDAR_INTERVAL("CalendarInterval");
const Path MaintenanceInformation::PATH_CALENDAR_REMINDER_INTERVAL("CalendarReminderInterval");
const Path MaintenanceInformation::PATH_OPERATION_CYCLES_LAST("OperationCyclesLast");
const Path MaintenanceInformation::PATH_OPERATION_CYCLES_ENABLED("OperationCyclesEnabled");
const Path MaintenanceInformation::PATH_OPERATION_CYCLES_INTERVAL("OperationCyclesInterval");
const Path MaintenanceInformation::PATH_OPERATION_CYCLES_REMINDER_INTERVAL("OperationCyclesReminderInterval");

// Each variable starts from a default-constructed Var of its type; none is left optional.
MaintenanceInformation::MaintenanceInformation() : Pattern(pattern_type::ANY, "", std::nullopt) {
  get_domain().put_variable(PATH_ITEM_NAME, Var<std::string>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CALENDAR_LAST, Var<TimePoint>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CALENDAR_ENABLED, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_CALENDAR_INTERVAL, Var<Duration>().get_variable(), std::nullopt);
  // Reminder intervals are kept as a list, so one schedule can carry several reminders.
  get_domain().put_variable(PATH_CALENDAR_REMINDER_INTERVAL, Var<std::vector<Duration>>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_CYCLES_LAST, Var<unsigned int>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_CYCLES_ENABLED, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_CYCLES_INTERVAL, Var<unsigned int>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_OPERATION_CYCLES_REMINDER_INTERVAL, Var<std::vector<unsigned int>>().get_variable(), std::nullopt);
}

// Passes std::nullopt as the pattern type, while the owning constructor uses ANY; the getters
// still look up all nine variables by path.
MaintenanceInformation::MaintenanceInformation(Domain& domain) : Pattern(domain, std::nullopt) {}

Var<std::string> MaintenanceInformation::get_item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)); }

void MaintenanceInformation::set_item_name(std::string item_name) { get_item_name().set(std::move(item_name)); }

Var<TimePoint> MaintenanceInformation::get_calendar_last() { return Var<TimePoint>(get_domain().get_variable(PATH_CALENDAR_LAST)); }

void MaintenanceInformation::set_calendar_last(TimePoint calendar_last) { get_calendar_last().set(std::move(calendar_last)); }

Var<bool> MaintenanceInformation::get_calendar_enabled() { return Var<bool>(get_domain().get_variable(PATH_CALENDAR_ENABLED)); }

void MaintenanceInformation::set_calendar_enabled(bool calendar_enabled) { get_calendar_enabled().set(std::move(calendar_enabled)); }

Var<Duration> MaintenanceInformation::get_calendar_interval() { return Var<Duration>(get_domain().get_variable(PATH_CALENDAR_INTERVAL)); }

// The interval and the reminder list are set separately; nothing here ties the reminders to the
// interval.
void MaintenanceInformation::set_calendar_interval(Duration calendar_interval) { get_calendar_interval().set(std::move(calendar_interval)); }

Var<std::vector<Duration>> MaintenanceInformation::get_calendar_reminder_interval() { return Var<std::vector<Duration>>(get_domain().get_variable(PATH_CALENDAR_REMINDER_INTERVAL)); }

void MaintenanceInformation::set_calendar_reminder_interval(std::vector<Duration> calendar_reminder_interval) { get_calendar_reminder_interval().set(std::move(calendar_reminder_interval)); }

Var<unsigned int> MaintenanceInformation::get_operation_cycles_last() { return Var<unsigned int>(get_domain().get_variable(PATH_OPERATION_CYCLES_LAST)); }

// std::move on an unsigned int or bool argument is just a copy; it only matters for the vector and
// string setters.
void MaintenanceInformation::set_operation_cycles_last(unsigned int operation_cycles_last) { get_operation_cycles_last().set(std::move(operation_cycles_last)); }

Var<bool> MaintenanceInformation::get_operation_cycles_enabled() { return Var<bool>(get_domain().get_variable(PATH_OPERATION_CYCLES_ENABLED)); }

void MaintenanceInformation::set_operation_cycles_enabled(bool operation_cycles_enabled) { get_operation_cycles_enabled().set(std::move(operation_cycles_enabled)); }

Var<unsigned int> MaintenanceInformation::get_operation_cycles_interval() { return Var<unsigned int>(get_domain().get_variable(PATH_OPERATION_CYCLES_INTERVAL)); }

// The cycle interval is an unsigned count, parallel to the Duration used by the calendar interval.
void MaintenanceInformation::set_operation_cycles_interval(unsigned int operation_cycles_interval) { get_operation_cycles_interval().set(std::move(operation_cycles_interval)); }

Var<std::vector<unsigned int>> MaintenanceInformation::get_operation_cycles_reminder_interval() { return Var<std::vector<unsigned int>>(get_domain().get_variable(PATH_OPERATION_CYCLES_REMINDER_INTERVAL)); }

// The whole list is replaced at once; there is no per-entry edit here.
void MaintenanceInformation::set_operation_cycles_reminder_interval(std::vector<unsigned int> operation_cycles_reminder_interval) { get_operation_cycles_reminder_interval().set(std::move(operation_cycles_reminder_interval)); }

} // namespace kx::information_model::pattern::component
