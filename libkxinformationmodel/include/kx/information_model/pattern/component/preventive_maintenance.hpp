/*
 * Extends the shared maintenance schedule with a third criterion, operation time, and adds one
 * margin per criterion. The item name and the calendar and operation-cycle fields come from
 * MaintenanceInformation. This class adds an operation-time schedule of the same shape (enabled
 * flag, interval, reminder intervals, last reading) and three double margins. The inherited
 * calendar and cycle readings are plain Var fields, but the last operation-time reading is
 * optional, so it is the only field here that can be absent.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/component/maintenance_information.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::component {

/// The preventive maintenance of a component (type common.PreventiveMaintenance): the calendar and
/// operation-cycle schedules, an operation-time schedule and one margin per criterion.
class PreventiveMaintenance : public MaintenanceInformation {
public:
  // One margin per schedule criterion, each a double; the enabled, interval, reminder and last
  // paths after them make up the operation-time schedule.
  static const Path PATH_OPERATION_TIME_MARGIN;
  static const Path PATH_CALENDAR_MARGIN;
  static const Path PATH_OPERATION_CYCLES_MARGIN;
  static const Path PATH_OPERATION_TIME_ENABLED;
  static const Path PATH_OPERATION_TIME_INTERVAL;
  static const Path PATH_OPERATION_TIME_REMINDER_INTERVAL;
  static const Path PATH_OPERATION_TIME_LAST;

  PreventiveMaintenance();
  PreventiveMaintenance(Domain& domain);

  Var<double> get_operation_time_margin();
  void set_operation_time_margin(double operation_time_margin);
  Var<double> get_calendar_margin();
  void set_calendar_margin(double calendar_margin);
  Var<double> get_operation_cycles_margin();
  void set_operation_cycles_margin(double operation_cycles_margin);
  Var<bool> get_operation_time_enabled();
  void set_operation_time_enabled(bool operation_time_enabled);
  Var<Duration> get_operation_time_interval();
  void set_operation_time_interval(Duration operation_time_interval);
  Var<std::vector<Duration>> get_operation_time_reminder_interval();
  void set_operation_time_reminder_interval(std::vector<Duration> operation_time_reminder_interval);
  Optional<Var<Duration>> get_operation_time_last();
  /// Writes or creates the child; an empty value removes it when present.
  void set_operation_time_last(std::optional<Duration> operation_time_last);
};

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {
// Extern instantiation declarations, so files that include this header do not instantiate the
// Optional wrapper for this pattern themselves; the definitions are expected from a single
// explicit instantiation.
extern template class detail::OptionalBase<component::PreventiveMaintenance>;
extern template class Optional<component::PreventiveMaintenance>;
} // namespace kx::information_model::pattern
