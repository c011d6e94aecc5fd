#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// The schedule data shared by recurring tasks and preventive maintenance: the item name and a
/// calendar and an operation-cycle schedule (last reading, enabled flag, interval, reminder
/// intervals). Its new domain has the type common.Any; its wrap accepts any domain. It only
/// stores values.
class MaintenanceInformation : public Pattern {
public:
  static const Path PATH_ITEM_NAME;
  static const Path PATH_CALENDAR_LAST;
  static const Path PATH_CALENDAR_ENABLED;
  static const Path PATH_CALENDAR_INTERVAL;
  static const Path PATH_CALENDAR_REMINDER_INTERVAL;
  static const Path PATH_OPERATION_CYCLES_LAST;
  static const Path PATH_OPERATION_CYCLES_ENABLED;
  static const Path PATH_OPERATION_CYCLES_INTERVAL;
  static const Path PATH_OPERATION_CYCLES_REMINDER_INTERVAL;

  MaintenanceInformation();
  MaintenanceInformation(Domain& domain);

  Var<std::string> get_item_name();
  void set_item_name(std::string item_name);
  Var<TimePoint> get_calendar_last();
  void set_calendar_last(TimePoint calendar_last);
  Var<bool> get_calendar_enabled();
  void set_calendar_enabled(bool calendar_enabled);
  Var<Duration> get_calendar_interval();
  void set_calendar_interval(Duration calendar_interval);
  Var<std::vector<Duration>> get_calendar_reminder_interval();
  void set_calendar_reminder_interval(std::vector<Duration> calendar_reminder_interval);
  Var<unsigned int> get_operation_cycles_last();
  void set_operation_cycles_last(unsigned int operation_cycles_last);
  Var<bool> get_operation_cycles_enabled();
  void set_operation_cycles_enabled(bool operation_cycles_enabled);
  Var<unsigned int> get_operation_cycles_interval();
  void set_operation_cycles_interval(unsigned int operation_cycles_interval);
  Var<std::vector<unsigned int>> get_operation_cycles_reminder_interval();
  void set_operation_cycles_reminder_interval(std::vector<unsigned int> operation_cycles_reminder_interval);
};

} // namespace kx::information_model::pattern::component
