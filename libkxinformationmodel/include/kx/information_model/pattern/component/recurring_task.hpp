#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/pattern/component/maintenance_information.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::information_model::pattern::component {

/// One recurring procedure of a device or component (type common.RecurringTask): the schedule of
/// a maintenance item, four flags and the optional result of its last run.
class RecurringTask : public MaintenanceInformation {
public:
  static const Path PATH_ENABLED;
  static const Path PATH_AFFECTS_QUALIFICATION;
  static const Path PATH_IS_ASSISTED_PROCEDURE;
  static const Path PATH_IS_OFFERED_BY_KORVALUNE;
  static const Path PATH_LAST_RESULT;

  RecurringTask();
  RecurringTask(Domain& domain);

  Var<bool> get_enabled();
  void set_enabled(bool enabled);
  Var<bool> get_affects_qualification();
  void set_affects_qualification(bool affects_qualification);
  Var<bool> get_is_assisted_procedure();
  void set_is_assisted_procedure(bool is_assisted_procedure);
  Var<bool> get_is_offered_by_korvalune();
  void set_is_offered_by_korvalune(bool is_offered_by_korvalune);
  Optional<Var<symbol_list::RECURRING_TASK_RESULT>> get_last_result();
  /// Writes or creates the child; an empty value removes it when present.
  void set_last_result(std::optional<symbol_list::RECURRING_TASK_RESULT> last_result);
};

} // namespace kx::information_model::pattern::component
