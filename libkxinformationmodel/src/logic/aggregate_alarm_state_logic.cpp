/*
 * Keeps the aggregate alarm state of a unit or function equal to the worst aggregate alarm state
 * among its enabled sub-functions, ranked Alarm over Warn over Idle. An apply call builds one
 * shared Data holding views of the target state and of the functions collection. It then installs
 * a named listener on each sub-function's aggregate alarm state that exists at that moment. Every
 * change recomputes over all sub-functions and writes the result to the target. Apply computes
 * nothing up front, so the target keeps its value until the first change. Withdraw removes the
 * listener by name from the sub-functions present when it is called.
 */
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"

#include <memory>
#include <string>
#include <utility>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "reach.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::Function;
using pattern::unit::Functions;
using symbol_list::AGGREGATE_ALARM_STATE;

// The listener is installed and removed under this name, so withdraw needs no handle kept from
// apply.
const std::string LISTENER_NAME = "_AggregateAlarmStateChangedLogic";

/// Shared by the listeners of one apply call. Both views rebind to a re-created child and count
/// as absent while their child is gone.
struct Data {
  Optional<Var<AGGREGATE_ALARM_STATE>> aggregate_alarm_state;
  Optional<Functions> functions;
};

// Checking first lets callers treat a missing child as nullptr instead of calling get_variable on
// a path that is not there.
Variable* find_variable(Domain& domain, const Path& path) {
  return domain.has_variable(path) ? &domain.get_variable(path) : nullptr;
}

// For example, sub-functions in Warn, in Alarm but disabled, and in Idle give Warn, because the
// disabled one is skipped. No sub-functions, or none with a state, give Idle.
AGGREGATE_ALARM_STATE aggregate_of(Functions& functions) {
  AGGREGATE_ALARM_STATE result = AGGREGATE_ALARM_STATE::Idle;
  for (Function function : functions) {
    Domain& domain = function.get_domain();
    // A function with no "Enabled" variable counts as enabled. Only an "Enabled" that exists and
    // reads false excludes it.
    if (Variable* enabled = find_variable(domain, Function::PATH_ENABLED); enabled && !Var<bool>(*enabled).get()) {
      continue;
    }
    Variable* state_variable = find_variable(domain, Function::PATH_AGGREGATE_ALARM_STATE);
    if (!state_variable) {
      continue;
    }
    const AGGREGATE_ALARM_STATE state = Var<AGGREGATE_ALARM_STATE>(*state_variable).get();
    // Once the result is Alarm, a later Warn cannot lower it. Iteration order therefore does not
    // change the outcome.
    if (state == AGGREGATE_ALARM_STATE::Alarm) {
      result = AGGREGATE_ALARM_STATE::Alarm;
    } else if (state == AGGREGATE_ALARM_STATE::Warn && result != AGGREGATE_ALARM_STATE::Alarm) {
      result = AGGREGATE_ALARM_STATE::Warn;
    }
  }
  return result;
}

// Runs for a change on any one sub-function, yet always scans the whole collection, so one change
// can never leave a stale maximum.
void recompute(Data& data) {
  Functions* functions = detail::reach(data.functions);
  // When the functions collection is gone, the target is driven back to Idle rather than left at
  // its old value.
  const AGGREGATE_ALARM_STATE result = functions ? aggregate_of(*functions) : AGGREGATE_ALARM_STATE::Idle;
  // A target that is absent, or never bound as in the unit overload, gets no write. The
  // computation still runs.
  if (Var<AGGREGATE_ALARM_STATE>* target = detail::reach(data.aggregate_alarm_state)) {
    target->set_value(result, CALLBACK_RESTRAIN::ALL, false);
  }
}

// Returns true when at least one listener was added. A collection with no aggregate states gives
// false even though it is present.
bool check_after_apply_aggregate_alarm_state_logic(const std::shared_ptr<Data>& data) {
  Functions* functions = detail::reach(data->functions);
  if (!functions) {
    return false;
  }
  bool added = false;
  for (Function function : *functions) {
    Variable* state = find_variable(function.get_domain(), Function::PATH_AGGREGATE_ALARM_STATE);
    if (!state) {
      continue;
    }
    // Each lambda holds the shared Data, so the views stay alive as long as any listener installed
    // by this call remains.
    added |= Var<AGGREGATE_ALARM_STATE>(*state).insert_on_changed(
        LISTENER_NAME, [data](const Var<AGGREGATE_ALARM_STATE>&, const AGGREGATE_ALARM_STATE&) { recompute(*data); });
  }
  return added;
}

// The collection is looked up again, so removal covers the sub-functions present now, which may
// differ from those at apply time.
bool withdraw_from(Optional<Functions> functions) {
  Functions* collection = detail::reach(functions);
  if (!collection) {
    return false;
  }
  bool removed = false;
  for (Function function : *collection) {
    if (Variable* state = find_variable(function.get_domain(), Function::PATH_AGGREGATE_ALARM_STATE)) {
      removed |= state->remove_on_changed(LISTENER_NAME);
    }
  }
  return removed;
}

} // namespace

// Only the functions collection is required here. The target view may be unbound, and then
// recompute computes but writes nothing.
bool apply_aggregate_alarm_state_logic(pattern::unit::Unit& unit) {
  Optional<Functions> functions = unit.get_functions();
  if (!functions.has_value()) {
    return false;
  }
  // The result is discarded. The call runs before Data is built, so anything it raises stops apply
  // before any listener exists.
  unit.get_aggregate_alarm_state();
  auto data = std::make_shared<Data>(
      Data{pattern::make_optional<Var<AGGREGATE_ALARM_STATE>>(unit, pattern::unit::Unit::PATH_AGGREGATE_ALARM_STATE),
           std::move(functions)});
  return check_after_apply_aggregate_alarm_state_logic(data);
}

// Unlike the unit overload, a function needs both its functions collection and its own aggregate
// state, or nothing is installed.
bool apply_aggregate_alarm_state_logic(Function& function) {
  Optional<Functions> functions = function.get_functions();
  Optional<Var<AGGREGATE_ALARM_STATE>> target = function.get_aggregate_alarm_state();
  if (!functions.has_value() || !target.has_value()) {
    return false;
  }
  auto data = std::make_shared<Data>(Data{std::move(target), std::move(functions)});
  return check_after_apply_aggregate_alarm_state_logic(data);
}

// Both overloads return true only if at least one listener of this name was actually removed.
bool withdraw_aggregate_alarm_state_logic(pattern::unit::Unit& unit) { return withdraw_from(unit.get_functions()); }

bool withdraw_aggregate_alarm_state_logic(Function& function) { return withdraw_from(function.get_functions()); }

} // namespace kx::information_model::logic
