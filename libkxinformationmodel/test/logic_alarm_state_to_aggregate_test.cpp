/*
 * Checks the logic that copies an alarm monitor's state into the aggregate alarm state of the
 * function that owns the monitor. The fixture builds a control function with one monitor and a lid
 * function with the monitors "Opened" and "Unlocked", and sets both aggregates to Idle. Each test
 * applies the logic and then writes monitor states. The tests cover the mapping of each state, a
 * lid with several monitors, the return values of apply and withdraw, the step up to a unit's
 * aggregate, an aggregate variable that is removed and then set again, and the exceptions raised
 * by missing or mistyped variables.
 */
#include "kx/information_model/logic/alarm_state_to_aggregate_alarm_state_logic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::LidDoorFunction;
using pattern::unit::Unit;
using symbol_list::AGGREGATE_ALARM_STATE;
using symbol_list::ALARM_STATE;

// Name the logic gives to its on-changed listener on each monitor's state variable. The tests read
// it only through has_on_changed, to see whether apply left a listener on a monitor.
const std::string LISTENER = "_AlarmStateChangedLogic";

// The monitors sit in optionals and are filled in the constructor body, because they can only be
// obtained once the control and lid functions exist.
class AlarmStateToAggregateLogicTest : public ::testing::Test {
protected:
  AlarmStateToAggregateLogicTest() : control("Temperature"), lid("Lid") {
    control.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    monitor.emplace(control.get_alarm_monitor().get_or_create());
    lid.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    // The tests write through the returned monitor. The lid tests show that these writes reach the
    // lid's stored "Opened" and "Unlocked" entries.
    first.emplace(lid.get_alarms().put_alarm_monitor("Opened", AlarmMonitor<Duration>()));
    second.emplace(lid.get_alarms().put_alarm_monitor("Unlocked", AlarmMonitor<Duration>()));
  }
  // Dereferences the optional aggregate accessor, so call it only while the function still has an
  // aggregate state variable.
  static AGGREGATE_ALARM_STATE aggregate_of(pattern::unit::Function& function) {
    return function.get_aggregate_alarm_state()->get();
  }
  ControlFunction<Value> control;
  LidDoorFunction lid;
  std::optional<AlarmMonitor<Value>> monitor;
  std::optional<AlarmMonitor<Duration>> first;
  std::optional<AlarmMonitor<Duration>> second;
};

// Unsupported is written before the counter is installed, so every counted write comes from the
// logic. The repeated AlarmHigh and Idle cases show that an unchanged monitor value still writes
// the aggregate. For example, after the fifth case (index 4) writes is 5.
TEST_F(AlarmStateToAggregateLogicTest, MapsEveryMonitorStateOnEveryWrite) {
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(control));
  // Applying computes nothing.
  control.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Unsupported);
  int writes = 0;
  control.get_aggregate_alarm_state()->get_variable().insert_on_changed(
      "~count", [&writes](const Variable&, const Value&) { ++writes; });
  // The monitor is disabled (its default) and still drives the aggregate state.
  ASSERT_FALSE(monitor->get_enabled().get());
  // Warn states map to Warn, alarm states to Alarm, and Idle to Idle. The first case also moves
  // the aggregate away from Unsupported.
  const std::vector<std::pair<ALARM_STATE, AGGREGATE_ALARM_STATE>> cases = {
      {ALARM_STATE::WarnHigh, AGGREGATE_ALARM_STATE::Warn},   {ALARM_STATE::WarnLow, AGGREGATE_ALARM_STATE::Warn},
      {ALARM_STATE::AlarmLow, AGGREGATE_ALARM_STATE::Alarm},  {ALARM_STATE::AlarmHigh, AGGREGATE_ALARM_STATE::Alarm},
      {ALARM_STATE::AlarmHigh, AGGREGATE_ALARM_STATE::Alarm}, {ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Idle},
      {ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Idle},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    SCOPED_TRACE(index);
    monitor->set_alarm_state(cases[index].first);
    EXPECT_EQ(aggregate_of(control), cases[index].second);
    EXPECT_EQ(writes, static_cast<int>(index) + 1);
  }
}

// The aggregate follows whichever monitor was written last, not the worse one. The Idle write on
// "Unlocked" clears the Alarm that came from "Opened", although "Opened" still holds AlarmHigh.
TEST_F(AlarmStateToAggregateLogicTest, LidMonitorWrittenLastDecides) {
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(lid));
  first->set_alarm_state(ALARM_STATE::AlarmHigh);
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Alarm);
  second->set_alarm_state(ALARM_STATE::Idle);
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Idle);
  second->set_alarm_state(ALARM_STATE::WarnLow);
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Warn);
}

// Apply and withdraw return false when there is nothing to link: no monitor, no aggregate
// variable, or a lid with no monitors. They return true only when they change the linkage, so a
// second apply or withdraw in a row returns false.
TEST_F(AlarmStateToAggregateLogicTest, ApplyAndWithdrawResults) {
  ControlFunction<Value> no_monitor("Speed");
  no_monitor.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
  EXPECT_FALSE(apply_alarm_state_to_aggregate_alarm_state_logic(no_monitor));
  EXPECT_FALSE(withdraw_alarm_state_to_aggregate_alarm_state_logic(no_monitor));

  ControlFunction<Value> no_state("Pressure");
  AlarmMonitor<Value> unpaired = no_state.get_alarm_monitor().get_or_create();
  EXPECT_FALSE(apply_alarm_state_to_aggregate_alarm_state_logic(no_state));
  // A failed apply on a function that has no aggregate state leaves no listener on its monitor.
  EXPECT_FALSE(unpaired.get_alarm_state().get_variable().has_on_changed(LISTENER));

  LidDoorFunction empty("Door");
  empty.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
  EXPECT_FALSE(apply_alarm_state_to_aggregate_alarm_state_logic(empty));
  EXPECT_FALSE(withdraw_alarm_state_to_aggregate_alarm_state_logic(empty));

  // index() in the trace tells which of the two function kinds a failing expectation came from.
  for (AlarmingFunction function : {AlarmingFunction(control), AlarmingFunction(lid)}) {
    SCOPED_TRACE(function.index());
    EXPECT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(function));
    EXPECT_FALSE(apply_alarm_state_to_aggregate_alarm_state_logic(function));
    EXPECT_TRUE(withdraw_alarm_state_to_aggregate_alarm_state_logic(function));
    EXPECT_FALSE(withdraw_alarm_state_to_aggregate_alarm_state_logic(function));
  }
  // Withdrawn: the aggregate state keeps its value.
  monitor->set_alarm_state(ALARM_STATE::AlarmHigh);
  first->set_alarm_state(ALARM_STATE::AlarmHigh);
  EXPECT_EQ(aggregate_of(control), AGGREGATE_ALARM_STATE::Idle);
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Idle);

  // A monitor added later is followed only after another apply.
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(lid));
  AlarmMonitor<Duration> late = lid.get_alarms().put_alarm_monitor("Late", AlarmMonitor<Duration>());
  late.set_alarm_state(ALARM_STATE::WarnHigh);
  // The monitor was put after the apply and has no listener yet, so its WarnHigh leaves the lid
  // Idle. The second apply returns true because it adds that listener, and writing the same value
  // again then reaches the aggregate.
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Idle);
  EXPECT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(lid));
  late.set_alarm_state(ALARM_STATE::WarnHigh);
  EXPECT_EQ(aggregate_of(lid), AGGREGATE_ALARM_STATE::Warn);
}

// The functions are stored in the unit's function collection, and the logic is applied to the
// stored views, not to the fixture's own control and lid. The unit's expected value runs Warn,
// Alarm, Warn once the lid is disabled, and then Idle.
TEST_F(AlarmStateToAggregateLogicTest, ClimbsToTheUnit) {
  Unit unit("Chamber", "demo", "unit1");
  auto functions = unit.get_functions().get_or_create();
  auto stored = functions.put_typed_function<ControlFunction<Value>>("Temperature", control);
  auto stored_lid = functions.put_typed_function<LidDoorFunction>("Lid", lid);
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(stored));
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(stored_lid));
  ASSERT_TRUE(apply_aggregate_alarm_state_logic(unit));

  stored.get_alarm_monitor()->set_alarm_state(ALARM_STATE::WarnHigh);
  EXPECT_EQ(unit.get_aggregate_alarm_state().get(), AGGREGATE_ALARM_STATE::Warn);
  stored_lid.get_alarms().get_alarm_monitor("Opened").set_alarm_state(ALARM_STATE::AlarmLow);
  EXPECT_EQ(unit.get_aggregate_alarm_state().get(), AGGREGATE_ALARM_STATE::Alarm);
  stored_lid.set_enabled(false);
  // Writing the same WarnHigh again still writes the aggregate, as the first test shows. That
  // gives the unit logic a change to act on after the lid was disabled.
  stored.get_alarm_monitor()->set_alarm_state(ALARM_STATE::WarnHigh);
  EXPECT_EQ(unit.get_aggregate_alarm_state().get(), AGGREGATE_ALARM_STATE::Warn);
  stored.get_alarm_monitor()->set_alarm_state(ALARM_STATE::Idle);
  EXPECT_EQ(unit.get_aggregate_alarm_state().get(), AGGREGATE_ALARM_STATE::Idle);
}

// While the aggregate variable is absent, the listener skips its write without throwing and does
// not re-create the variable. Once the variable is set again, the same listener writes into it
// without a new apply.
TEST_F(AlarmStateToAggregateLogicTest, RemovedAggregateStateIsSkippedAndRebound) {
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(control));
  control.set_aggregate_alarm_state(std::nullopt);
  EXPECT_NO_THROW(monitor->set_alarm_state(ALARM_STATE::AlarmHigh));
  EXPECT_FALSE(control.get_aggregate_alarm_state().has_value());
  control.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
  monitor->set_alarm_state(ALARM_STATE::WarnLow);
  EXPECT_EQ(aggregate_of(control), AGGREGATE_ALARM_STATE::Warn);
}

TEST_F(AlarmStateToAggregateLogicTest, Failures) {
  // A monitor without "State": apply fails; the listener on the earlier monitor stays.
  second->get_domain().remove_variable(AlarmMonitor<Duration>::PATH_ALARM_STATE);
  // Apply walks the lid's monitors and throws at "Unlocked", whose State was removed. The listener
  // already placed on "Opened" is not taken back.
  EXPECT_THROW(apply_alarm_state_to_aggregate_alarm_state_logic(lid), PathNotFoundException);
  EXPECT_TRUE(first->get_alarm_state().get_variable().has_on_changed(LISTENER));

  // An aggregate state of another type fails the monitor's write after its value is stored.
  ASSERT_TRUE(apply_alarm_state_to_aggregate_alarm_state_logic(control));
  // Replacing the aggregate with an int32 variable makes the listener's write throw
  // BadValueTypeException out of the monitor's setter, while the monitor's own state already holds
  // WarnHigh.
  control.get_domain().remove_variable(ControlFunction<Value>::PATH_AGGREGATE_ALARM_STATE);
  control.get_domain().put_variable(ControlFunction<Value>::PATH_AGGREGATE_ALARM_STATE,
                                    Variable(Value(std::int32_t{0}), ""), std::nullopt);
  EXPECT_THROW(monitor->set_alarm_state(ALARM_STATE::WarnHigh), BadValueTypeException);
  EXPECT_EQ(monitor->get_alarm_state().get(), ALARM_STATE::WarnHigh);
}

} // namespace
} // namespace kx::information_model::logic
