/*
 * Checks apply_aggregate_alarm_state_logic, which installs a listener named LISTENER on the
 * aggregate alarm state of each sub-function under a unit's or function's "Functions". Each write
 * of one of these recomputes the owner's own aggregate alarm state from all its sub-functions. The
 * result is the highest of Alarm, Warn and Idle among sub-functions whose "Enabled" is not false;
 * a set holding only Unsupported gives Idle. Applying computes nothing, and the owner is rewritten
 * on every write, even an unchanged one. withdraw_aggregate_alarm_state_logic removes the
 * listeners.
 */
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Var;
using pattern::unit::Function;
using pattern::unit::Functions;
using pattern::unit::Unit;
using symbol_list::AGGREGATE_ALARM_STATE;
using State = AGGREGATE_ALARM_STATE;

// Listener name, checked on the sub-functions' state variables.
const std::string LISTENER = "_AggregateAlarmStateChangedLogic";

// nullopt leaves the state or "Enabled" absent, and a function without a state gets no listener.
Function make_function(const std::string& name, std::optional<State> state, std::optional<bool> enabled = std::nullopt) {
  Function function(name);
  function.set_aggregate_alarm_state(state);
  function.set_enabled(enabled);
  return function;
}

// Reads the value current at the time of the call.
State state_of(Var<State> variable) { return variable.get(); }

/// Counts the writes of a variable through a listener named after every other one.
struct WriteCounter {
  explicit WriteCounter(Variable& variable) {
    variable.insert_on_changed("~count", [this](const Variable&, const Value&) { ++writes; });
  }
  // Incremented on every notification, so two writes of the same value count 2.
  int writes = 0;
};

class AggregateAlarmStateLogicTest : public ::testing::Test {
protected:
  // functions is filled in the body from unit's collection once unit exists.
  AggregateAlarmStateLogicTest() : unit("Chamber", "demo", "unit1") { functions = unit.get_functions().get_or_create(); }
  Function put(const std::string& name, std::optional<State> state, std::optional<bool> enabled = std::nullopt) {
    return functions->put_function(name, make_function(name, state, enabled));
  }
  State unit_state() { return state_of(unit.get_aggregate_alarm_state()); }
  Unit unit;
  std::optional<Functions> functions;
};

TEST_F(AggregateAlarmStateLogicTest, CombinesSubFunctionStates) {
  struct Case {
    std::vector<std::pair<State, std::optional<bool>>> subs;
    State expected;
  };
  // Each sub-function has a state and an "Enabled" flag, where {} leaves it absent. {Alarm
  // disabled, Warn enabled} gives Warn because the disabled Alarm is skipped. {Alarm with Enabled
  // true, Idle} gives Alarm, so only false excludes a sub-function.
  const std::vector<Case> cases = {
      {{{State::Idle, {}}, {State::Warn, {}}, {State::Alarm, {}}}, State::Alarm},
      {{{State::Alarm, {}}, {State::Warn, {}}, {State::Idle, {}}}, State::Alarm},
      {{{State::Idle, {}}, {State::Warn, {}}, {State::Unsupported, {}}}, State::Warn},
      {{{State::Unsupported, {}}}, State::Idle},
      {{{State::Alarm, false}, {State::Idle, {}}}, State::Idle},
      {{{State::Alarm, false}, {State::Warn, true}}, State::Warn},
      {{{State::Alarm, true}, {State::Idle, {}}}, State::Alarm},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(index);
    // A fresh unit per case, so no sub-function or listener from an earlier case counts.
    Unit fresh("Chamber", "demo", "unit1");
    Functions subs = fresh.get_functions().get_or_create();
    // A sub-function without a state adds nothing and carries no listener.
    subs.put_function("Plain", Function("Plain"));
    const auto& wanted = cases[index].subs;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const std::string name = "F" + std::to_string(i);
      // Created Idle; the wanted states are written only after apply, because only writes trigger
      // the computation.
      subs.put_function(name, make_function(name, State::Idle, wanted[i].second));
    }
    ASSERT_TRUE(apply_aggregate_alarm_state_logic(fresh));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      subs.get_function("F" + std::to_string(i)).set_aggregate_alarm_state(wanted[i].first);
    }
    // The loop's last write reads every sibling, so the result covers all states in either order,
    // as the first two rows show.
    EXPECT_EQ(state_of(fresh.get_aggregate_alarm_state()), cases[index].expected);
  }
}

TEST_F(AggregateAlarmStateLogicTest, RewritesTargetOnEveryWrite) {
  Function a = put("A", State::Idle);
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));
  // Applying computes nothing.
  unit.set_aggregate_alarm_state(State::Warn);
  WriteCounter counter(unit.get_aggregate_alarm_state().get_variable());
  EXPECT_EQ(unit_state(), State::Warn);
  a.set_aggregate_alarm_state(State::Idle);
  a.set_aggregate_alarm_state(State::Idle);
  EXPECT_EQ(unit_state(), State::Idle);
  // Two identical writes of Idle each rewrite the target.
  EXPECT_EQ(counter.writes, 2);
}

TEST_F(AggregateAlarmStateLogicTest, ClimbsNestedFunctionsToTheUnit) {
  Function parent = put("Parent", State::Idle);
  Functions children = parent.get_functions().get_or_create();
  Function leaf = children.put_function("Leaf", make_function("Leaf", State::Idle));
  Function other = children.put_function("Other", make_function("Other", State::Idle));
  put("Sibling", State::Idle);
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));
  // Both levels need the logic for a leaf's change to reach the unit.
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(parent));

  // Parent's listener writes Parent's state, and that write triggers the unit's listener.
  leaf.set_aggregate_alarm_state(State::Alarm);
  EXPECT_EQ(state_of(*parent.get_aggregate_alarm_state()), State::Alarm);
  EXPECT_EQ(unit_state(), State::Alarm);
  other.set_aggregate_alarm_state(State::Warn);
  leaf.set_aggregate_alarm_state(State::Idle);
  // Other's Warn still counts once Leaf goes back to Idle.
  EXPECT_EQ(state_of(*parent.get_aggregate_alarm_state()), State::Warn);
  EXPECT_EQ(unit_state(), State::Warn);
  other.set_aggregate_alarm_state(State::Idle);
  EXPECT_EQ(state_of(*parent.get_aggregate_alarm_state()), State::Idle);
  EXPECT_EQ(unit_state(), State::Idle);
}

TEST_F(AggregateAlarmStateLogicTest, ApplyAndWithdrawResults) {
  Unit bare("Chamber", "demo", "unit2");
  // Without a "Functions" collection, apply and withdraw both report false.
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(bare));
  EXPECT_FALSE(withdraw_aggregate_alarm_state_logic(bare));
  // An empty collection, or one whose members have no state: nothing to listen to.
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(unit));
  put("Plain", std::nullopt);
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(unit));

  Function a = put("A", State::Idle);
  EXPECT_TRUE(apply_aggregate_alarm_state_logic(unit));
  // Every listener is already there, so apply reports false.
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(unit));
  // Exactly one listener on A's state: it was not added twice.
  EXPECT_EQ(a.get_aggregate_alarm_state()->get_variable().get_all_on_changed().size(), 1u);
  EXPECT_TRUE(a.get_aggregate_alarm_state()->get_variable().has_on_changed(LISTENER));
  EXPECT_TRUE(withdraw_aggregate_alarm_state_logic(unit));
  EXPECT_FALSE(withdraw_aggregate_alarm_state_logic(unit));
  a.set_aggregate_alarm_state(State::Alarm);
  // After withdraw, the target keeps Idle.
  EXPECT_EQ(unit_state(), State::Idle);

  // A function needs both "Functions" and its own state.
  Function no_subs = put("NoSubs", State::Idle);
  // A function with its own state but without "Functions" is refused.
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(no_subs));
  Function no_state = put("NoState", std::nullopt);
  no_state.get_functions().get_or_create().put_function("S", make_function("S", State::Idle));
  EXPECT_FALSE(apply_aggregate_alarm_state_logic(no_state));
  // The refused apply left no listener on the sub-function.
  EXPECT_FALSE(no_state.get_functions()->get_function("S").get_aggregate_alarm_state()->get_variable().has_on_changed(LISTENER));
  // Withdrawing from a function does not need its own state.
  no_state.set_aggregate_alarm_state(State::Idle);
  EXPECT_TRUE(apply_aggregate_alarm_state_logic(no_state));
  // The own state is removed before withdrawing, which still reports true.
  no_state.set_aggregate_alarm_state(std::nullopt);
  EXPECT_TRUE(withdraw_aggregate_alarm_state_logic(no_state));
}

TEST_F(AggregateAlarmStateLogicTest, LateSubFunctionCountsOnlyWhenAnotherIsWritten) {
  Function a = put("A", State::Idle);
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));
  // Added after apply, so it carries no listener.
  Function late = put("Late", State::Idle);
  late.set_aggregate_alarm_state(State::Alarm);
  // Late's write alone does not change the unit.
  EXPECT_EQ(unit_state(), State::Idle);
  a.set_aggregate_alarm_state(State::Idle);
  // A's write reads every sibling, Late included, so Alarm.
  EXPECT_EQ(unit_state(), State::Alarm);
  // A repeated apply adds only the missing listener.
  EXPECT_TRUE(apply_aggregate_alarm_state_logic(unit));
  late.set_aggregate_alarm_state(State::Warn);
  // Late's own writes now count.
  EXPECT_EQ(unit_state(), State::Warn);
}

TEST_F(AggregateAlarmStateLogicTest, RemovedTargetIsSkippedAndRebound) {
  Function parent = put("Parent", State::Idle);
  Function leaf = parent.get_functions().get_or_create().put_function("Leaf", make_function("Leaf", State::Idle));
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(parent));
  parent.set_aggregate_alarm_state(std::nullopt);
  EXPECT_NO_THROW(leaf.set_aggregate_alarm_state(State::Alarm));
  // The leaf's write neither fails nor recreates the removed target.
  EXPECT_FALSE(parent.get_aggregate_alarm_state().has_value());
  parent.set_aggregate_alarm_state(State::Idle);
  leaf.set_aggregate_alarm_state(State::Warn);
  // The recreated state is found at the next write.
  EXPECT_EQ(state_of(*parent.get_aggregate_alarm_state()), State::Warn);

  // The unit's mandatory target likewise.
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));
  unit.get_domain().remove_variable(Unit::PATH_AGGREGATE_ALARM_STATE);
  EXPECT_NO_THROW(parent.set_aggregate_alarm_state(State::Alarm));
  // Recreated as Idle; the parent's next write sets it again.
  unit.get_domain().put_variable(Unit::PATH_AGGREGATE_ALARM_STATE, Var<State>(State::Idle, "").get_variable(), std::nullopt);
  parent.set_aggregate_alarm_state(State::Alarm);
  EXPECT_EQ(unit_state(), State::Alarm);
}

TEST_F(AggregateAlarmStateLogicTest, Failures) {
  Unit no_state("Chamber", "demo", "unit3");
  Functions subs = no_state.get_functions().get_or_create();
  Function a = subs.put_function("A", make_function("A", State::Idle));
  no_state.get_domain().remove_variable(Unit::PATH_AGGREGATE_ALARM_STATE);
  // A unit without its own aggregate alarm state throws PathNotFoundException.
  EXPECT_THROW(apply_aggregate_alarm_state_logic(no_state), PathNotFoundException);
  // It fails before any listener is installed.
  EXPECT_FALSE(a.get_aggregate_alarm_state()->get_variable().has_on_changed(LISTENER));

  // A non-bool "Enabled" fails the write after the value is stored; the target stays.
  Function b = put("B", State::Idle);
  Function c = put("C", State::Idle);
  // C's "Enabled" holds a string, not a bool.
  c.get_domain().put_variable(Function::PATH_ENABLED, Variable(Value(std::string("yes")), ""), std::nullopt);
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));
  unit.set_aggregate_alarm_state(State::Warn);
  // The computation reads C's "Enabled" on B's write and fails.
  EXPECT_THROW(b.set_aggregate_alarm_state(State::Alarm), BadValueTypeException);
  // B's own state was stored anyway.
  EXPECT_EQ(state_of(*b.get_aggregate_alarm_state()), State::Alarm);
  // The target was not written and keeps the Warn set before.
  EXPECT_EQ(unit_state(), State::Warn);
}

} // namespace
} // namespace kx::information_model::logic
