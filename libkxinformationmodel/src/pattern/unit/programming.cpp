/*
 * Models the program currently running on a unit. ActiveProgram's default constructor creates a
 * fresh ACTIVE_PROGRAM domain holding the required State, Run, Name and ProgramStartTime
 * variables. Every other program and step variable is an optional child reached through
 * make_optional. Programming holds an ActiveProgram subdomain under a fixed path. Both classes can
 * also wrap existing domains through their Domain& constructors, which add no children. Getters
 * look the child up by path on each call, and setters write through the returned view.
 */
#include "kx/information_model/pattern/unit/programming.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

// Paths are relative to the ActiveProgram domain; ProgramPath, ProgramRuntime, ProgramDuration and
// every Step path are not created by the constructor.
const Path ActiveProgram::PATH_STATE("State");
const Path ActiveProgram::PATH_PROGRAM_PATH("ProgramPath");
const Path ActiveProgram::PATH_RUN("Run");
const Path ActiveProgram::PATH_NAME("Name");
const Path ActiveProgram::PATH_PROGRAM_START_TIME("ProgramStartTime");
const Path ActiveProgram::PATH_PROGRAM_RUNTIME("ProgramRuntime");
const Path ActiveProgram::PATH_PROGRAM_DURATION("ProgramDuration");
const Path ActiveProgram::PATH_TOTAL_STEPS("TotalSteps");
const Path ActiveProgram::PATH_STEP_INDEX("StepIndex");
const Path ActiveProgram::PATH_STEP_NAME("StepName");
const Path ActiveProgram::PATH_STEP_START_TIME("StepStartTime");
const Path ActiveProgram::PATH_STEP_RUNTIME("StepRuntime");
const Path ActiveProgram::PATH_STEP_DURATION("StepDuration");

const Path Programming::PATH_ACTIVE_PROGRAM("ActiveProgram");

// Only these four variables are created, so the required getters below find them on a
// default-built program.
ActiveProgram::ActiveProgram() : Pattern(pattern_type::ACTIVE_PROGRAM, "", std::nullopt) {
  Domain& domain = get_domain();
  domain.put_variable(PATH_STATE, Var<symbol_list::ACTIVE_PROGRAM_STATE>().get_variable(), std::nullopt);
  domain.put_variable(PATH_RUN, Var<Path>().get_variable(), std::nullopt);
  domain.put_variable(PATH_NAME, Var<std::string>().get_variable(), std::nullopt);
  domain.put_variable(PATH_PROGRAM_START_TIME, Var<TimePoint>().get_variable(), std::nullopt);
}

// Adds nothing, so the required getters depend on the wrapped domain already holding State, Run,
// Name and ProgramStartTime.
ActiveProgram::ActiveProgram(Domain& domain) : Pattern(domain, pattern_type::ACTIVE_PROGRAM) {}

Var<symbol_list::ACTIVE_PROGRAM_STATE> ActiveProgram::get_state() {
  return Var<symbol_list::ACTIVE_PROGRAM_STATE>(get_domain().get_variable(PATH_STATE));
}

void ActiveProgram::set_state(symbol_list::ACTIVE_PROGRAM_STATE state) { get_state().set(state); }

// An optional view: the accessor works even when the ProgramPath child is absent, and assign takes
// a std::optional.
Optional<Var<Path>> ActiveProgram::get_program_path() { return make_optional<Var<Path>>(*this, PATH_PROGRAM_PATH); }

void ActiveProgram::set_program_path(std::optional<Path> path) { get_program_path().assign(path); }

Var<Path> ActiveProgram::get_run() { return Var<Path>(get_domain().get_variable(PATH_RUN)); }

void ActiveProgram::set_run(Path run) { get_run().set(std::move(run)); }

// Name is required here, unlike StepName, which is optional.
Var<std::string> ActiveProgram::get_name() { return Var<std::string>(get_domain().get_variable(PATH_NAME)); }

void ActiveProgram::set_name(std::string name) { get_name().set(std::move(name)); }

Var<TimePoint> ActiveProgram::get_program_start_time() {
  return Var<TimePoint>(get_domain().get_variable(PATH_PROGRAM_START_TIME));
}

void ActiveProgram::set_program_start_time(TimePoint time) { get_program_start_time().set(time); }

Optional<Var<Duration>> ActiveProgram::get_program_runtime() { return make_optional<Var<Duration>>(*this, PATH_PROGRAM_RUNTIME); }

void ActiveProgram::set_program_runtime(std::optional<Duration> runtime) { get_program_runtime().assign(runtime); }

Optional<Var<Duration>> ActiveProgram::get_program_duration() { return make_optional<Var<Duration>>(*this, PATH_PROGRAM_DURATION); }

void ActiveProgram::set_program_duration(std::optional<Duration> duration) { get_program_duration().assign(duration); }

// TotalSteps and StepIndex are plain int values, and no range or relation between them is enforced
// here.
Optional<Var<int>> ActiveProgram::get_total_steps() { return make_optional<Var<int>>(*this, PATH_TOTAL_STEPS); }

void ActiveProgram::set_total_steps(std::optional<int> steps) { get_total_steps().assign(steps); }

Optional<Var<int>> ActiveProgram::get_step_index() { return make_optional<Var<int>>(*this, PATH_STEP_INDEX); }

void ActiveProgram::set_step_index(std::optional<int> index) { get_step_index().assign(index); }

Optional<Var<std::string>> ActiveProgram::get_step_name() { return make_optional<Var<std::string>>(*this, PATH_STEP_NAME); }

void ActiveProgram::set_step_name(std::optional<std::string> name) { get_step_name().assign(name); }

Optional<Var<TimePoint>> ActiveProgram::get_step_start_time() { return make_optional<Var<TimePoint>>(*this, PATH_STEP_START_TIME); }

void ActiveProgram::set_step_start_time(std::optional<TimePoint> time) { get_step_start_time().assign(time); }

Optional<Var<Duration>> ActiveProgram::get_step_runtime() { return make_optional<Var<Duration>>(*this, PATH_STEP_RUNTIME); }

void ActiveProgram::set_step_runtime(std::optional<Duration> runtime) { get_step_runtime().assign(runtime); }

Optional<Var<Duration>> ActiveProgram::get_step_duration() { return make_optional<Var<Duration>>(*this, PATH_STEP_DURATION); }

void ActiveProgram::set_step_duration(std::optional<Duration> duration) { get_step_duration().assign(duration); }

// Builds a fresh PROGRAMMING domain with a default ActiveProgram nested under ActiveProgram, so
// get_active_program finds it.
Programming::Programming() : Pattern(pattern_type::PROGRAMMING, "", std::nullopt) {
  get_domain().put_domain(PATH_ACTIVE_PROGRAM, ActiveProgram().get_domain(), std::nullopt);
}

Programming::Programming(Domain& domain) : Pattern(domain, pattern_type::PROGRAMMING) {}

// Wraps the nested domain anew on each call, passing ACTIVE_PROGRAM as the expected pattern type.
ActiveProgram Programming::get_active_program() { return ActiveProgram(get_domain().get_domain(PATH_ACTIVE_PROGRAM)); }

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Explicit instantiations, so Optional<Programming>, which Unit::get_programming returns, is
// compiled here.
template class detail::OptionalBase<unit::Programming>;
template class Optional<unit::Programming>;
} // namespace kx::information_model::pattern
