/*
 * Builds a device subtree: an identity, a required associated-units list, location, time and
 * maintenance-and-qualification subtrees, and two recurring-task collections chosen by
 * RecurringTaskType. Name, contacts and event catalog are not created by the constructor and are
 * reached through Optional wrappers instead. Every task helper goes through recurring_tasks, which
 * maps the type to its subtree. register_recurring_task also records the new task's path, relative
 * to the qualification domain, in that domain's key task list.
 */
#include "kx/information_model/pattern/component/device.hpp"

#include <utility>

#include "kx/information_model/pattern/detail/path_list_edit.hpp"

namespace kx::information_model::pattern::component {

const Path Device::PATH_ASSOCIATED_UNITS("AssociatedUnits");
const Path Device::PATH_NAME("Name");
const Path Device::PATH_TIME("Time");
const Path Device::PATH_MAINTENANCE_AND_QUALIFICATION("MaintenanceAndQualification");
const Path Device::PATH_CUSTOM_RECURRING_TASKS("CustomRecurringTasks");
const Path Device::PATH_CONTACTS("Contacts");
const Path Device::PATH_LOCATION("Location");
const Path Device::PATH_EVENT_CATALOG("EventCatalog");

namespace {

// CUSTOM selects the custom subtree; every other enum value falls through to the vendor subtree.
const Path& tasks_path(Device::RecurringTaskType type) {
  return type == Device::CUSTOM ? Device::PATH_CUSTOM_RECURRING_TASKS : Device::PATH_VENDOR_RECURRING_TASKS;
}

// A task domain: typed as a collection, but without a counter.
Domain task_domain() { return Domain(pattern_type::COLLECTION_RECURRING_TASK, "", std::nullopt); }

} // namespace

// The Identity is built from the same DEVICE type and the two identity strings; the body then adds
// every non-optional child, so the plain getters below find them.
Device::Device(std::string item_name, std::string identity_a, std::string identity_b)
    : Component(std::move(item_name), pattern_type::DEVICE, Identity(pattern_type::DEVICE, identity_a, identity_b)) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_ASSOCIATED_UNITS, Var<std::vector<AbsolutePath>>({}, "").get_variable(), std::nullopt);
  domain.put_domain(PATH_LOCATION, Location().get_domain(), std::nullopt);
  domain.put_domain(PATH_TIME, Time().get_domain(), std::nullopt);
  domain.put_domain(PATH_MAINTENANCE_AND_QUALIFICATION, MaintenanceAndQualification().get_domain(), std::nullopt);
  domain.put_domain(PATH_VENDOR_RECURRING_TASKS, task_domain(), std::nullopt);
  domain.put_domain(PATH_CUSTOM_RECURRING_TASKS, task_domain(), std::nullopt);
}

Device::Device() : Device("", "", "") {}

// Wraps an existing domain and checks that it carries the DEVICE pattern type.
Device::Device(Domain& domain) : Component(domain) { check_pattern_type(pattern_type::DEVICE); }

Var<std::vector<AbsolutePath>> Device::get_associated_units() {
  return Var<std::vector<AbsolutePath>>(get_domain().get_variable(PATH_ASSOCIATED_UNITS));
}

void Device::set_associated_units(std::vector<AbsolutePath> associated_units) {
  get_associated_units().set(std::move(associated_units));
}

// Name is optional, so it is read through an Optional wrapper, and set_name hands its
// std::optional to assign as is.
Optional<Var<std::string>> Device::get_name() { return make_optional<Var<std::string>>(*this, PATH_NAME); }

void Device::set_name(std::optional<std::string> name) { get_name().assign(std::move(name)); }

Optional<Contacts> Device::get_contacts() { return make_optional<Contacts>(*this, PATH_CONTACTS); }

Optional<EventCatalog> Device::get_event_catalog() { return make_optional<EventCatalog>(*this, PATH_EVENT_CATALOG); }

Location Device::get_location() { return Location(get_domain().get_domain(PATH_LOCATION)); }

Time Device::get_time() { return Time(get_domain().get_domain(PATH_TIME)); }

MaintenanceAndQualification Device::get_maintenance_and_qualification() {
  return MaintenanceAndQualification(get_domain().get_domain(PATH_MAINTENANCE_AND_QUALIFICATION));
}

Domain& Device::recurring_tasks(RecurringTaskType type) { return get_domain().get_domain(tasks_path(type)); }

const Domain& Device::recurring_tasks(RecurringTaskType type) const { return get_domain().get_domain(tasks_path(type)); }

// The task name becomes a one-segment Path looked up only inside the subtree picked by type, so
// the same name can exist separately among vendor and custom tasks.
bool Device::has_recurring_task(const Name& name, RecurringTaskType type) const {
  return recurring_tasks(type).has_domain(Path(name));
}

RecurringTask Device::get_recurring_task(const Name& name, RecurringTaskType type) {
  return RecurringTask(recurring_tasks(type).get_domain(Path(name)));
}

// The returned task wraps the domain that put_domain stored, not the caller's task argument.
RecurringTask Device::put_recurring_task(const Name& name, const RecurringTask& task, RecurringTaskType type) {
  return RecurringTask(recurring_tasks(type).put_domain(Path(name), task.get_domain(), std::nullopt));
}

void Device::remove_recurring_task(const Name& name, RecurringTaskType type) {
  recurring_tasks(type).remove_domain(Path(name));
}

// The task is stored first so that the key is the relative path from the qualification domain to
// the stored task domain, not to the temporary RecurringTask().
void Device::register_recurring_task(std::string task_name, RecurringTaskType type) {
  MaintenanceAndQualification qualification = get_maintenance_and_qualification();
  const Name name(std::move(task_name));
  RecurringTask task = put_recurring_task(name, RecurringTask(), type);
  Path key = qualification.get_domain().get_relative_path_to(task.get_domain());
  // The key is appended to the list obtained through the detail::PathListEdit helper on the
  // KeyRecurringTasks variable.
  detail::PathListEdit keys(qualification.get_domain().get_variable(MaintenanceAndQualification::PATH_KEY_RECURRING_TASKS));
  keys.get().push_back(std::move(key));
}

} // namespace kx::information_model::pattern::component

namespace kx::information_model::pattern {

// Explicit instantiations of the Optional machinery for Contacts, the type that get_contacts
// returns.
template class detail::OptionalBase<component::Contacts>;
template class Optional<component::Contacts>;

} // namespace kx::information_model::pattern
