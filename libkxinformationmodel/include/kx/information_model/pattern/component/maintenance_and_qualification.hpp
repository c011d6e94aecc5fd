#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::component {

/// A device's qualification state, its auto-disqualification switches, its key tasks and key
/// maintenances and its cycle naming. Its domain has the type common.Any; its wrap accepts any
/// domain. The pattern only stores values: no setter writes another child, and the key lists are
/// kept as given (order and duplicates included).
class MaintenanceAndQualification : public Pattern {
public:
  static const Path PATH_QUALIFIED_STATUS;
  static const Path PATH_DISQUALIFICATION_REASON;
  static const Path PATH_DISQUALIFICATION_CONTEXT;
  static const Path PATH_DISQUALIFY_AFTER_HW_CHANGE;
  static const Path PATH_DISQUALIFY_AFTER_SW_CHANGE;
  static const Path PATH_DISQUALIFY_ON_LOW_DEVICE_HEALTH;
  static const Path PATH_KEY_RECURRING_TASKS;
  static const Path PATH_KEY_PREVENTIVE_MAINTENANCES;
  static const Path PATH_KEY_AGGREGATE_OPERATIONAL_READINESS;
  static const Path PATH_SUPPORTS_DEVICE_CYCLES;
  static const Path PATH_CYCLE_NAME;
  static const Path PATH_CYCLES_NAME;

  /// A new domain with the four mandatory children.
  MaintenanceAndQualification();
  MaintenanceAndQualification(Domain& domain);

  Var<std::vector<Path>> get_key_recurring_tasks();
  void set_key_recurring_tasks(std::vector<Path> key_recurring_tasks);
  Var<std::vector<Path>> get_key_preventive_maintenances();
  void set_key_preventive_maintenances(std::vector<Path> key_preventive_maintenances);
  Var<bool> get_supports_device_cycles();
  void set_supports_device_cycles(bool supports_device_cycles);
  Var<symbol_list::OPERATIONAL_READINESS> get_key_aggregate_operational_readiness();
  void set_key_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness);

  // Each optional setter writes or creates its child; an empty value removes it when present.
  Optional<Var<symbol_list::QUALIFICATION_STATUS>> get_qualified_status();
  void set_qualified_status(std::optional<symbol_list::QUALIFICATION_STATUS> qualified_status);
  Optional<Var<symbol_list::DISQUALIFICATION_REASON>> get_disqualification_reason();
  void set_disqualification_reason(std::optional<symbol_list::DISQUALIFICATION_REASON> disqualification_reason);
  Optional<Var<Path>> get_disqualification_context();
  void set_disqualification_context(std::optional<Path> disqualification_context);
  Optional<Var<bool>> get_disqualify_after_hw_change();
  void set_disqualify_after_hw_change(std::optional<bool> disqualify);
  Optional<Var<bool>> get_disqualify_after_sw_change();
  void set_disqualify_after_sw_change(std::optional<bool> disqualify);
  Optional<Var<bool>> get_disqualify_on_low_device_health();
  void set_disqualify_on_low_device_health(std::optional<bool> disqualify);
  Optional<Var<std::string>> get_cycle_name();
  void set_cycle_name(std::optional<std::string> cycle_name);
  Optional<Var<std::string>> get_cycles_name();
  void set_cycles_name(std::optional<std::string> cycles_name);
};

} // namespace kx::information_model::pattern::component
