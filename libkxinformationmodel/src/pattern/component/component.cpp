/*
 * Gives a Domain the shape of a component. The building constructor creates the item name, both
 * operational readiness variables, the General domain and an empty VendorRecurringTasks holder.
 * Components, service information, software update and preventive maintenance are optional
 * children that are never created here. They are reached through make_optional views. Getters look
 * their child up again on each call instead of caching it. Vendor recurring tasks are child
 * domains of the holder, keyed by name.
 */
#include "kx/information_model/pattern/component/component.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

// These paths are relative to the component's own domain.
const Path Component::PATH_AGGREGATE_OPERATIONAL_READINESS("AggregateOperationalReadiness");
const Path Component::PATH_OPERATIONAL_READINESS("OperationalReadiness");
const Path Component::PATH_ITEM_NAME("ItemName");
const Path Component::PATH_GENERAL("General");
const Path Component::PATH_COMPONENTS("Components");
const Path Component::PATH_SERVICE_INFORMATION("ServiceInformation");
const Path Component::PATH_SOFTWARE_UPDATE("SoftwareUpdate");
const Path Component::PATH_PREVENTIVE_MAINTENANCE("PreventiveMaintenance");
const Path Component::PATH_VENDOR_RECURRING_TASKS("VendorRecurringTasks");

// Passes an empty string as the second Pattern argument. The identity is forwarded unchanged and
// may be empty.
Component::Component(std::string item_name, pattern_type::PatternType pattern_type, std::optional<Identity> identity)
    : Pattern(std::move(pattern_type), "", std::move(identity)) {
  Domain& domain = get_domain();
  // The item name is written as a child variable, so the domain itself carries it rather than a
  // member of this class.
  domain.put_variable(PATH_ITEM_NAME, Var<std::string>(std::move(item_name), "").get_variable(), std::nullopt);
  domain.put_variable(PATH_AGGREGATE_OPERATIONAL_READINESS, Var<symbol_list::OPERATIONAL_READINESS>().get_variable(), std::nullopt);
  domain.put_variable(PATH_OPERATIONAL_READINESS, Var<symbol_list::OPERATIONAL_READINESS>().get_variable(), std::nullopt);
  domain.put_domain(PATH_GENERAL, GeneralInformation().get_domain(), std::nullopt);
  // The holder's pattern type is ANY, so tasks of any shape can be put under it.
  domain.put_domain(PATH_VENDOR_RECURRING_TASKS, Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
}

// Delegates with an empty item name, the COMPONENT type and no identity.
Component::Component() : Component("", pattern_type::COMPONENT, std::nullopt) {}

// Wraps an existing domain without creating children. The getters later look their children up in
// that domain.
Component::Component(Domain& domain) : Pattern(domain, pattern_type::COMPONENT) {}

// A new view is built on every call, so it always reaches the variable currently stored under
// ItemName.
Var<std::string> Component::get_item_name() { return Var<std::string>(get_domain().get_variable(PATH_ITEM_NAME)); }

void Component::set_item_name(std::string item_name) { get_item_name().set(std::move(item_name)); }

Var<symbol_list::OPERATIONAL_READINESS> Component::get_aggregate_operational_readiness() {
  return Var<symbol_list::OPERATIONAL_READINESS>(get_domain().get_variable(PATH_AGGREGATE_OPERATIONAL_READINESS));
}

void Component::set_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness) {
  get_aggregate_operational_readiness().set(readiness);
}

Var<symbol_list::OPERATIONAL_READINESS> Component::get_operational_readiness() {
  return Var<symbol_list::OPERATIONAL_READINESS>(get_domain().get_variable(PATH_OPERATIONAL_READINESS));
}

void Component::set_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness) { get_operational_readiness().set(readiness); }

// Needs General to exist. Only the building constructor guarantees that.
GeneralInformation Component::get_general_information() { return GeneralInformation(get_domain().get_domain(PATH_GENERAL)); }

// Returns a view that may be absent, because no constructor creates Components.
Optional<Components> Component::get_components() { return make_optional<Components>(*this, PATH_COMPONENTS); }

Optional<ServiceInformation> Component::get_service_information() {
  return make_optional<ServiceInformation>(*this, PATH_SERVICE_INFORMATION);
}

Optional<SoftwareUpdate> Component::get_software_update() { return make_optional<SoftwareUpdate>(*this, PATH_SOFTWARE_UPDATE); }

Optional<PreventiveMaintenance> Component::get_preventive_maintenance() {
  return make_optional<PreventiveMaintenance>(*this, PATH_PREVENTIVE_MAINTENANCE);
}

// Both overloads resolve the holder anew on each call, so a replaced holder is picked up.
Domain& Component::vendor_recurring_tasks() { return get_domain().get_domain(PATH_VENDOR_RECURRING_TASKS); }

const Domain& Component::vendor_recurring_tasks() const { return get_domain().get_domain(PATH_VENDOR_RECURRING_TASKS); }

// The name becomes a single-segment path under the holder.
bool Component::has_vendor_recurring_task(const Name& name) const { return vendor_recurring_tasks().has_domain(Path(name)); }

RecurringTask Component::get_vendor_recurring_task(const Name& name) { return RecurringTask(vendor_recurring_tasks().get_domain(Path(name))); }

// The returned view wraps the domain the holder returns from put_domain, not the domain of task.
RecurringTask Component::put_vendor_recurring_task(const Name& name, const RecurringTask& task) {
  return RecurringTask(vendor_recurring_tasks().put_domain(Path(name), task.get_domain(), std::nullopt));
}

// Removes the whole task domain stored under that name.
void Component::remove_vendor_recurring_task(const Name& name) { vendor_recurring_tasks().remove_domain(Path(name)); }

} // namespace kx::information_model::pattern::component
