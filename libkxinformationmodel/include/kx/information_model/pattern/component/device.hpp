#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/component/component.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/location.hpp"
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"
#include "kx/information_model/pattern/component/recurring_task.hpp"
#include "kx/information_model/pattern/component/time.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::pattern::component {

/// One attached device (type common.Device): a component that also lists its associated units
/// and carries time settings, maintenance and qualification, vendor and custom recurring tasks,
/// a location and, when asked for, a user-given name, contacts and an event catalog. The two task
/// domains have a collection type but no counter; they are reached by task name only.
class Device : public Component {
public:
  static const Path PATH_ASSOCIATED_UNITS;
  static const Path PATH_NAME;
  static const Path PATH_TIME;
  static const Path PATH_MAINTENANCE_AND_QUALIFICATION;
  static const Path PATH_CUSTOM_RECURRING_TASKS;
  static const Path PATH_CONTACTS;
  static const Path PATH_LOCATION;
  static const Path PATH_EVENT_CATALOG;
  // "VendorRecurringTasks" is Component::PATH_VENDOR_RECURRING_TASKS.

  /// Selects a task domain: CUSTOM the custom tasks, every other value the vendor's.
  enum RecurringTaskType : int { VENDOR = 0, CUSTOM = 1 };

  /// A new device whose identity is made from common.Device and the two identity strings; the
  /// item name does not enter it.
  Device(std::string item_name, std::string identity_a, std::string identity_b);
  /// The same with three empty strings.
  Device();
  /// A view; InapplicablePattern naming common.Component for a domain that is no component,
  /// common.Device for a component that is no device.
  Device(Domain& domain);

  Var<std::vector<AbsolutePath>> get_associated_units();
  void set_associated_units(std::vector<AbsolutePath> associated_units);

  Optional<Var<std::string>> get_name();
  /// Writes or creates "Name"; an empty value removes it when present.
  void set_name(std::optional<std::string> name);

  Optional<Contacts> get_contacts();
  Optional<EventCatalog> get_event_catalog();
  Location get_location();
  Time get_time();
  MaintenanceAndQualification get_maintenance_and_qualification();

  Domain& recurring_tasks(RecurringTaskType type);
  const Domain& recurring_tasks(RecurringTaskType type) const;
  bool has_recurring_task(const Name& name, RecurringTaskType type) const;
  RecurringTask get_recurring_task(const Name& name, RecurringTaskType type);
  /// Stores a copy of the task under the name, replacing one of that name.
  RecurringTask put_recurring_task(const Name& name, const RecurringTask& task, RecurringTaskType type);
  void remove_recurring_task(const Name& name, RecurringTaskType type);

  /// Stores a default task under the name (replacing one of that name) and appends its path
  /// relative to "MaintenanceAndQualification" to "KeyRecurringTasks", without looking for an
  /// equal entry. An invalid name fails before anything changes; a failing list step leaves the
  /// new task in place.
  void register_recurring_task(std::string task_name, RecurringTaskType type);
};

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {

// Compiled once in the library; expanded in every caller, the optional's cached view trips
// GCC's maybe-uninitialized analysis.
extern template class detail::OptionalBase<component::Contacts>;
extern template class Optional<component::Contacts>;

} // namespace kx::information_model::pattern
