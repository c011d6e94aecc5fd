#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::pattern::unit {

/// The program a unit runs (type common.ActiveProgram): its state, identification, timing and
/// step progress. Nothing is derived here: readers see what writers put into the children.
class ActiveProgram : public Pattern {
public:
  static const Path PATH_STATE;
  static const Path PATH_PROGRAM_PATH;
  static const Path PATH_RUN;
  static const Path PATH_NAME;
  static const Path PATH_PROGRAM_START_TIME;
  static const Path PATH_PROGRAM_RUNTIME;
  static const Path PATH_PROGRAM_DURATION;
  static const Path PATH_TOTAL_STEPS;
  static const Path PATH_STEP_INDEX;
  static const Path PATH_STEP_NAME;
  static const Path PATH_STEP_START_TIME;
  static const Path PATH_STEP_RUNTIME;
  static const Path PATH_STEP_DURATION;

  /// A new active program: "State" Idle, "Run" the empty path, "Name" empty, "ProgramStartTime"
  /// the epoch; no optional child.
  ActiveProgram();
  /// A view; InapplicablePattern unless the type is common.ActiveProgram or derives from it.
  ActiveProgram(Domain& domain);

  Var<symbol_list::ACTIVE_PROGRAM_STATE> get_state();
  void set_state(symbol_list::ACTIVE_PROGRAM_STATE state);
  Optional<Var<Path>> get_program_path();
  void set_program_path(std::optional<Path> path);
  Var<Path> get_run();
  void set_run(Path run);
  Var<std::string> get_name();
  void set_name(std::string name);
  Var<TimePoint> get_program_start_time();
  void set_program_start_time(TimePoint time);
  Optional<Var<Duration>> get_program_runtime();
  void set_program_runtime(std::optional<Duration> runtime);
  Optional<Var<Duration>> get_program_duration();
  void set_program_duration(std::optional<Duration> duration);
  Optional<Var<int>> get_total_steps();
  void set_total_steps(std::optional<int> steps);
  Optional<Var<int>> get_step_index();
  void set_step_index(std::optional<int> index);
  Optional<Var<std::string>> get_step_name();
  void set_step_name(std::optional<std::string> name);
  Optional<Var<TimePoint>> get_step_start_time();
  void set_step_start_time(std::optional<TimePoint> time);
  Optional<Var<Duration>> get_step_runtime();
  void set_step_runtime(std::optional<Duration> runtime);
  Optional<Var<Duration>> get_step_duration();
  void set_step_duration(std::optional<Duration> duration);
};

} // namespace kx::information_model::pattern::unit
