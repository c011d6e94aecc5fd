/*
 * Holds a device's qualification state and its lists of key maintenance items. Four entries are
 * required and created by the default constructor: the key recurring task and key preventive
 * maintenance path lists, the device-cycles flag and the aggregate operational readiness symbol.
 * Every other entry is optional and read through Optional wrappers from make_optional.
 * Device::register_recurring_task appends paths relative to this domain to the key recurring task
 * list.
 */
#include "kx/information_model/pattern/component/maintenance_and_qualification.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path MaintenanceAndQualification::PATH_QUALIFIED_STATUS("QualifiedStatus");
const Path MaintenanceAndQualification::PATH_DISQUALIFICATION_REASON("DisqualificationReason");
const Path MaintenanceAndQualification::PATH_DISQUALIFICATION_CONTEXT("DisqualificationContext");
const Path MaintenanceAndQualification::PATH_DISQUALIFY_AFTER_HW_CHANGE("DisqualifyAfterHWChange");
const Path MaintenanceAndQualification::PATH_DISQUALIFY_AFTER_SW_CHANGE("DisqualifyAfterSWChange");
const Path MaintenanceAndQualification::PATH_DISQUALIFY_ON_LOW_DEVICE_HEALTH("DisqualifyOnLowDeviceHealth");
// The three Key paths and SupportsDeviceCycles name the required entries; the other paths name
// optional ones.
const Path MaintenanceAndQualification::PATH_KEY_RECURRING_TASKS("KeyRecurringTasks");
const Path MaintenanceAndQualification::PATH_KEY_PREVENTIVE_MAINTENANCES("KeyPreventiveMaintenances");
const Path MaintenanceAndQualification::PATH_KEY_AGGREGATE_OPERATIONAL_READINESS("KeyAggregateOperationalReadiness");
const Path MaintenanceAndQualification::PATH_SUPPORTS_DEVICE_CYCLES("SupportsDeviceCycles");
const Path MaintenanceAndQualification::PATH_CYCLE_NAME("CycleName");
const Path MaintenanceAndQualification::PATH_CYCLES_NAME("CyclesName");

// Each required entry starts from a default-constructed Var of its type; optional entries are left
// out entirely.
MaintenanceAndQualification::MaintenanceAndQualification() : Pattern(pattern_type::ANY, "", std::nullopt) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_KEY_RECURRING_TASKS, Var<std::vector<Path>>().get_variable(), std::nullopt);
  domain.put_variable(PATH_KEY_PREVENTIVE_MAINTENANCES, Var<std::vector<Path>>().get_variable(), std::nullopt);
  domain.put_variable(PATH_SUPPORTS_DEVICE_CYCLES, Var<bool>().get_variable(), std::nullopt);
  domain.put_variable(PATH_KEY_AGGREGATE_OPERATIONAL_READINESS, Var<symbol_list::OPERATIONAL_READINESS>().get_variable(), std::nullopt);
}

// Passes std::nullopt rather than a pattern type, unlike the owning constructor, which uses ANY.
MaintenanceAndQualification::MaintenanceAndQualification(Domain& domain) : Pattern(domain, std::nullopt) {}

// When filled by Device::register_recurring_task, the entries are paths relative to this domain.
// Replacing the whole list with the setter replaces those registered keys too.
Var<std::vector<Path>> MaintenanceAndQualification::get_key_recurring_tasks() {
  return Var<std::vector<Path>>(get_domain().get_variable(PATH_KEY_RECURRING_TASKS));
}

void MaintenanceAndQualification::set_key_recurring_tasks(std::vector<Path> key_recurring_tasks) {
  get_key_recurring_tasks().set(std::move(key_recurring_tasks));
}

// Same list shape as the key recurring tasks, but no method here appends to it.
Var<std::vector<Path>> MaintenanceAndQualification::get_key_preventive_maintenances() {
  return Var<std::vector<Path>>(get_domain().get_variable(PATH_KEY_PREVENTIVE_MAINTENANCES));
}

void MaintenanceAndQualification::set_key_preventive_maintenances(std::vector<Path> key_preventive_maintenances) {
  get_key_preventive_maintenances().set(std::move(key_preventive_maintenances));
}

// A required flag, unlike the optional disqualification flags further down.
Var<bool> MaintenanceAndQualification::get_supports_device_cycles() { return Var<bool>(get_domain().get_variable(PATH_SUPPORTS_DEVICE_CYCLES)); }

void MaintenanceAndQualification::set_supports_device_cycles(bool supports_device_cycles) {
  get_supports_device_cycles().set(supports_device_cycles);
}

// The value type is the OPERATIONAL_READINESS symbol list, and the entry is always created by the
// default constructor.
Var<symbol_list::OPERATIONAL_READINESS> MaintenanceAndQualification::get_key_aggregate_operational_readiness() {
  return Var<symbol_list::OPERATIONAL_READINESS>(get_domain().get_variable(PATH_KEY_AGGREGATE_OPERATIONAL_READINESS));
}

void MaintenanceAndQualification::set_key_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness) {
  get_key_aggregate_operational_readiness().set(readiness);
}

// Qualification status and the disqualification reason, context and triggers are read through
// Optional wrappers, because they may be missing from the domain.
Optional<Var<symbol_list::QUALIFICATION_STATUS>> MaintenanceAndQualification::get_qualified_status() {
  return make_optional<Var<symbol_list::QUALIFICATION_STATUS>>(*this, PATH_QUALIFIED_STATUS);
}

void MaintenanceAndQualification::set_qualified_status(std::optional<symbol_list::QUALIFICATION_STATUS> qualified_status) {
  get_qualified_status().assign(qualified_status);
}

Optional<Var<symbol_list::DISQUALIFICATION_REASON>> MaintenanceAndQualification::get_disqualification_reason() {
  return make_optional<Var<symbol_list::DISQUALIFICATION_REASON>>(*this, PATH_DISQUALIFICATION_REASON);
}

void MaintenanceAndQualification::set_disqualification_reason(
    std::optional<symbol_list::DISQUALIFICATION_REASON> disqualification_reason) {
  get_disqualification_reason().assign(disqualification_reason);
}

// The context is stored as a Path value, and the setter moves the std::optional into assign.
Optional<Var<Path>> MaintenanceAndQualification::get_disqualification_context() {
  return make_optional<Var<Path>>(*this, PATH_DISQUALIFICATION_CONTEXT);
}

void MaintenanceAndQualification::set_disqualification_context(std::optional<Path> disqualification_context) {
  get_disqualification_context().assign(std::move(disqualification_context));
}

// Three separate optional booleans cover a hardware change, a software change and low device
// health.
Optional<Var<bool>> MaintenanceAndQualification::get_disqualify_after_hw_change() {
  return make_optional<Var<bool>>(*this, PATH_DISQUALIFY_AFTER_HW_CHANGE);
}

void MaintenanceAndQualification::set_disqualify_after_hw_change(std::optional<bool> disqualify) {
  get_disqualify_after_hw_change().assign(disqualify);
}

Optional<Var<bool>> MaintenanceAndQualification::get_disqualify_after_sw_change() {
  return make_optional<Var<bool>>(*this, PATH_DISQUALIFY_AFTER_SW_CHANGE);
}

void MaintenanceAndQualification::set_disqualify_after_sw_change(std::optional<bool> disqualify) {
  get_disqualify_after_sw_change().assign(disqualify);
}

Optional<Var<bool>> MaintenanceAndQualification::get_disqualify_on_low_device_health() {
  return make_optional<Var<bool>>(*this, PATH_DISQUALIFY_ON_LOW_DEVICE_HEALTH);
}

void MaintenanceAndQualification::set_disqualify_on_low_device_health(std::optional<bool> disqualify) {
  get_disqualify_on_low_device_health().assign(disqualify);
}

// Cycle name and cycles name are distinct optional strings stored under separate paths.
Optional<Var<std::string>> MaintenanceAndQualification::get_cycle_name() { return make_optional<Var<std::string>>(*this, PATH_CYCLE_NAME); }

void MaintenanceAndQualification::set_cycle_name(std::optional<std::string> cycle_name) { get_cycle_name().assign(std::move(cycle_name)); }

Optional<Var<std::string>> MaintenanceAndQualification::get_cycles_name() { return make_optional<Var<std::string>>(*this, PATH_CYCLES_NAME); }

void MaintenanceAndQualification::set_cycles_name(std::optional<std::string> cycles_name) { get_cycles_name().assign(std::move(cycles_name)); }

} // namespace kx::information_model::pattern::component
