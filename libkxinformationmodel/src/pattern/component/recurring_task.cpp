/*
 * Defines the recurring-task pattern on top of MaintenanceInformation: four mandatory boolean
 * flags and an optional last result taken from the RECURRING_TASK_RESULT symbol list. The default
 * constructor types its domain and creates the flags. The Domain& constructor only checks the type
 * of an existing domain. Getters wrap the stored variable at a fixed path, and setters write
 * through them.
 */
#include "kx/information_model/pattern/component/recurring_task.hpp"

#include <utility>

namespace kx::information_model::pattern::component {

const Path RecurringTask::PATH_ENABLED("Enabled");
const Path RecurringTask::PATH_AFFECTS_QUALIFICATION("AffectsQualification");
const Path RecurringTask::PATH_IS_ASSISTED_PROCEDURE("IsAssistedProcedure");
const Path RecurringTask::PATH_IS_OFFERED_BY_KORVALUNE("IsOfferedByKorvalune");
const Path RecurringTask::PATH_LAST_RESULT("LastResult");

// The type is set after the base constructor, replacing the type that constructor gave the domain.
// All four flags start default-constructed. LastResult is left out because it is reached through
// an Optional.
RecurringTask::RecurringTask() : MaintenanceInformation() {
  get_domain().set_pattern_type(pattern_type::RECURRING_TASK);
  get_domain().put_variable(PATH_ENABLED, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_AFFECTS_QUALIFICATION, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_IS_ASSISTED_PROCEDURE, Var<bool>().get_variable(), std::nullopt);
  get_domain().put_variable(PATH_IS_OFFERED_BY_KORVALUNE, Var<bool>().get_variable(), std::nullopt);
}

// Throws pattern_type::InapplicablePattern when RECURRING_TASK is not the domain's type or one of
// its registered ancestors.
RecurringTask::RecurringTask(Domain& domain) : MaintenanceInformation(domain) { check_pattern_type(pattern_type::RECURRING_TASK); }

Var<bool> RecurringTask::get_enabled() { return Var<bool>(get_domain().get_variable(PATH_ENABLED)); }

void RecurringTask::set_enabled(bool enabled) { get_enabled().set(std::move(enabled)); }

Var<bool> RecurringTask::get_affects_qualification() { return Var<bool>(get_domain().get_variable(PATH_AFFECTS_QUALIFICATION)); }

void RecurringTask::set_affects_qualification(bool affects_qualification) { get_affects_qualification().set(std::move(affects_qualification)); }

Var<bool> RecurringTask::get_is_assisted_procedure() { return Var<bool>(get_domain().get_variable(PATH_IS_ASSISTED_PROCEDURE)); }

void RecurringTask::set_is_assisted_procedure(bool is_assisted_procedure) { get_is_assisted_procedure().set(std::move(is_assisted_procedure)); }

Var<bool> RecurringTask::get_is_offered_by_korvalune() { return Var<bool>(get_domain().get_variable(PATH_IS_OFFERED_BY_KORVALUNE)); }

void RecurringTask::set_is_offered_by_korvalune(bool is_offered_by_korvalune) { get_is_offered_by_korvalune().set(std::move(is_offered_by_korvalune)); }

// LastResult may be missing from the domain. set_last_result forwards its std::optional to assign,
// so both a value and an empty argument use one path.
Optional<Var<symbol_list::RECURRING_TASK_RESULT>> RecurringTask::get_last_result() { return make_optional<Var<symbol_list::RECURRING_TASK_RESULT>>(*this, PATH_LAST_RESULT); }

void RecurringTask::set_last_result(std::optional<symbol_list::RECURRING_TASK_RESULT> last_result) { get_last_result().assign(last_result); }

} // namespace kx::information_model::pattern::component
