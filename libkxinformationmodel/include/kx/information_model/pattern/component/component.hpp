#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/component/preventive_maintenance.hpp"
#include "kx/information_model/pattern/component/recurring_task.hpp"
#include "kx/information_model/pattern/component/service_information.hpp"
#include "kx/information_model/pattern/component/software_update.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::component {

class Components;

/// A physical or logical part of a device (type common.Component, or a derived type such as
/// common.Device): display name, two readiness states, general information and vendor recurring
/// tasks; sub-components, service counters, software update and preventive maintenance appear
/// only when first asked for.
class Component : public Pattern {
public:
  static const Path PATH_AGGREGATE_OPERATIONAL_READINESS;
  static const Path PATH_OPERATIONAL_READINESS;
  static const Path PATH_ITEM_NAME;
  static const Path PATH_GENERAL;
  static const Path PATH_COMPONENTS;
  static const Path PATH_SERVICE_INFORMATION;
  static const Path PATH_SOFTWARE_UPDATE;
  static const Path PATH_PREVENTIVE_MAINTENANCE;
  static const Path PATH_VENDOR_RECURRING_TASKS;

  /// A new domain of the given type (not checked, so derived patterns pass their own) with the
  /// five mandatory children.
  Component(std::string item_name, pattern_type::PatternType pattern_type, std::optional<Identity> identity);
  /// An empty item name, type common.Component, no identity.
  Component();
  /// A view; InapplicablePattern unless the type is common.Component or derives from it.
  Component(Domain& domain);

  Var<std::string> get_item_name();
  void set_item_name(std::string item_name);
  Var<symbol_list::OPERATIONAL_READINESS> get_aggregate_operational_readiness();
  void set_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness);
  Var<symbol_list::OPERATIONAL_READINESS> get_operational_readiness();
  void set_operational_readiness(symbol_list::OPERATIONAL_READINESS readiness);

  GeneralInformation get_general_information();

  Optional<Components> get_components();
  Optional<ServiceInformation> get_service_information();
  Optional<SoftwareUpdate> get_software_update();
  Optional<PreventiveMaintenance> get_preventive_maintenance();

  Domain& vendor_recurring_tasks();
  const Domain& vendor_recurring_tasks() const;
  bool has_vendor_recurring_task(const Name& name) const;
  RecurringTask get_vendor_recurring_task(const Name& name);
  /// Stores a copy of the task under the name, replacing one of that name.
  RecurringTask put_vendor_recurring_task(const Name& name, const RecurringTask& task);
  void remove_vendor_recurring_task(const Name& name);
};

} // namespace kx::information_model::pattern::component

// Callers of get_components() need the complete collection.
#include "kx/information_model/pattern/component/components.hpp"
