/*
 * Tests the logic that, once applied to a ControlFunction, checks each PV write against the limits
 * of its AlarmMonitor. It writes the result to the monitor's "State" exactly once per write, even
 * when the result is unchanged. Classification is strict: a value must lie beyond a limit, not on
 * it. An alarm delay holds back a violation until it has lasted that long, and a settle time given
 * at apply holds back every change of reported state. Both are timed with a FakeSteadyClock that
 * the tests set in milliseconds. Apply and withdraw return whether they changed anything, and the
 * last test drives the AlarmMonitorSM state machine by hand.
 */
#include "kx/information_model/logic/controlled_function_alarm_monitor_logic.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/inapplicable_pattern.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "logic_test_support.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using symbol_list::ALARM_STATE;
using namespace std::chrono_literals;

// Name of the PV callback the logic installs; tests look for it with has_on_changed to see whether
// the logic is in place.
const std::string LISTENER = "_ControlledFunctionAlarmMonitorLogic";

/// One PV write at a time, with the state it should leave in "State".
struct Step {
  // Fake clock time in milliseconds at which the write happens.
  long long at;
  double pv;
  ALARM_STATE expected;
};

class AlarmMonitorLogicTest : public ::testing::Test {
protected:
  // The monitor is created in the constructor body from the already built function, hence the
  // optional.
  AlarmMonitorLogicTest() : function("Temperature") { monitor.emplace(function.get_alarm_monitor().get_or_create()); }

  // std::nullopt removes a limit, so only the limits given exist.
  void set_limits(std::optional<double> alarm_low, std::optional<double> warn_low, std::optional<double> warn_high,
                  std::optional<double> alarm_high) {
    monitor->set_alarm_low(alarm_low);
    monitor->set_warn_low(warn_low);
    monitor->set_warn_high(warn_high);
    monitor->set_alarm_high(alarm_high);
  }
  ALARM_STATE state() { return monitor->get_alarm_state().get(); }
  Variable& state_variable() { return monitor->get_alarm_state().get_variable(); }

  /// Runs the steps; every PV write notifies "State" exactly once.
  void run(const std::vector<Step>& steps) {
    // The counter must report exactly one notification after each write, so a write that notifies
    // twice or not at all fails its step.
    test::NotificationCounter writes(state_variable());
    for (std::size_t index = 0; index < steps.size(); ++index) {
      SCOPED_TRACE("step " + std::to_string(index) + ", PV " + std::to_string(steps[index].pv));
      // The clock is set before the write so that the evaluation sees that time.
      clock.at(steps[index].at);
      function.set_pv(steps[index].pv);
      EXPECT_EQ(state(), steps[index].expected);
      EXPECT_EQ(writes.take(), 1);
    }
  }

  test::FakeSteadyClock clock;
  ControlFunction<double> function;
  std::optional<AlarmMonitor<double>> monitor;
};

TEST_F(AlarmMonitorLogicTest, ClassifiesStrictlyAgainstDistinctLimits) {
  set_limits(25.0, 30.0, 40.0, 45.0);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // With limits 25, 30, 40, 45: 42 is above 40 and warns, and 46 is above 45 and alarms. 45 and 40
  // lie on their limits and fall one class lower. The low side mirrors this, and a repeated 30
  // still writes Idle.
  run({{0, 42, ALARM_STATE::WarnHigh},
       {0, 46, ALARM_STATE::AlarmHigh},
       {0, 45, ALARM_STATE::WarnHigh},
       {0, 40, ALARM_STATE::Idle},
       {0, 29, ALARM_STATE::WarnLow},
       {0, 24, ALARM_STATE::AlarmLow},
       {0, 25, ALARM_STATE::WarnLow},
       {0, 30, ALARM_STATE::Idle},
       {0, 30, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, StateIsRewrittenWithItsPreviousValueWhenNothingChanges) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  function.set_pv(42.0);
  std::vector<std::pair<ALARM_STATE, ALARM_STATE>> seen;
  // The listener records the previous and the new state, so an unchanged result still notifies, as
  // WarnHigh to WarnHigh.
  state_variable().insert_on_changed("~seen", [&seen](const Variable& variable, const Value& previous) {
    seen.emplace_back(previous.get<ALARM_STATE>(), variable.get_value().get<ALARM_STATE>());
  });
  const auto before = state_variable().get_timestamp();
  function.set_pv(43.0);
  function.set_pv(35.0);
  EXPECT_GE(state_variable().get_timestamp(), before);
  const std::vector<std::pair<ALARM_STATE, ALARM_STATE>> expected = {
      {ALARM_STATE::WarnHigh, ALARM_STATE::WarnHigh}, {ALARM_STATE::WarnHigh, ALARM_STATE::Idle}};
  EXPECT_EQ(seen, expected);
}

TEST_F(AlarmMonitorLogicTest, EqualWarningAndAlarmLimitsEscalateAtTheNextWrite) {
  set_limits(10.0, 10.0, 80.0, 80.0);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // With equal warning and alarm limits, the first write of 85 reports WarnHigh and only the
  // second reports AlarmHigh. A value back inside returns to Idle at once, and 10 lies on both low
  // limits.
  run({{0, 85, ALARM_STATE::WarnHigh},
       {0, 85, ALARM_STATE::AlarmHigh},
       {0, 50, ALARM_STATE::Idle},
       {0, 5, ALARM_STATE::WarnLow},
       {0, 5, ALARM_STATE::AlarmLow},
       {0, 10, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, EqualLimitsWithADelayWarnAtOnceAndAlarmWhenTheDelayHasRunOut) {
  set_limits(std::nullopt, std::nullopt, 80.0, 80.0);
  monitor->set_alarm_delay(Duration(2000));
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // The warning shows at once, while the alarm waits for the 2000 ms delay counted from the first
  // violation at 0, so 1999 still warns and 2000 alarms.
  run({{0, 85, ALARM_STATE::WarnHigh},
       {1999, 85, ALARM_STATE::WarnHigh},
       {2000, 85, ALARM_STATE::AlarmHigh},
       {2100, 70, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, AlarmDelayHoldsAViolationBackUntilItHasLastedLongEnough) {
  set_limits(25.0, 30.0, 40.0, 45.0);
  monitor->set_alarm_delay(Duration(2000));
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // At 4100 only 1900 ms of the delay started at 2200 have passed, and the violation ends at 4150,
  // so nothing shows. 24 at 5000 starts the delay again, which runs out at 7000.
  run({// Counted from the first violation; the state shown is the one current when it has run out.
       {0, 46, ALARM_STATE::Idle},
       {1500, 42, ALARM_STATE::Idle},
       {1999, 42, ALARM_STATE::Idle},
       {2000, 42, ALARM_STATE::WarnHigh},
       {2100, 35, ALARM_STATE::Idle},
       // A violation that ends sooner is never shown; the next one starts a fresh delay.
       {2200, 46, ALARM_STATE::Idle},
       {4100, 24, ALARM_STATE::Idle},
       {4150, 35, ALARM_STATE::Idle},
       {5000, 24, ALARM_STATE::Idle},
       {6999, 24, ALARM_STATE::Idle},
       {7000, 24, ALARM_STATE::AlarmLow}});
}

TEST_F(AlarmMonitorLogicTest, ChangedAlarmDelayCountsFromTheNextRestart) {
  set_limits(std::nullopt, std::nullopt, std::nullopt, 45.0);
  monitor->set_alarm_delay(Duration(2000));
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // The delay started at 0 uses the 2000 ms value read then. The later 5000 ms counts from the
  // restart at 2200, so the alarm shows at 7200.
  clock.at(0);
  function.set_pv(46.0);
  monitor->set_alarm_delay(Duration(5000));
  run({{2000, 46, ALARM_STATE::AlarmHigh}, {2100, 40, ALARM_STATE::Idle}, {2200, 46, ALARM_STATE::Idle},
       {7199, 46, ALARM_STATE::Idle}, {7200, 46, ALARM_STATE::AlarmHigh}});
}

TEST_F(AlarmMonitorLogicTest, InfiniteAlarmDelayNeverRunsOut) {
  set_limits(std::nullopt, std::nullopt, std::nullopt, 45.0);
  monitor->set_alarm_delay(Duration::max());
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // A year of milliseconds later, the maximum delay still has not run out.
  run({{0, 46, ALARM_STATE::Idle}, {1000LL * 3600 * 24 * 365, 46, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, SettleTimeDelaysEveryReportedState) {
  set_limits(25.0, 30.0, 40.0, 45.0);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 1000ms));
  // The 1000 ms settle time applies to each change of reported state: AlarmHigh from 0 shows at
  // 1000, and Idle from 2000 shows at 3000. WarnHigh at 3100 is replaced by AlarmHigh at 3500
  // before it settles, so only AlarmHigh shows, at 4500.
  run({{0, 46, ALARM_STATE::Idle},
       {999, 46, ALARM_STATE::Idle},
       {1000, 46, ALARM_STATE::AlarmHigh},
       {1200, 46, ALARM_STATE::AlarmHigh},
       {2000, 35, ALARM_STATE::AlarmHigh},
       {2999, 35, ALARM_STATE::AlarmHigh},
       {3000, 35, ALARM_STATE::Idle},
       // A new candidate starts its own settle time.
       {3100, 42, ALARM_STATE::Idle},
       {3500, 46, ALARM_STATE::Idle},
       {4499, 46, ALARM_STATE::Idle},
       {4500, 46, ALARM_STATE::AlarmHigh}});
}

TEST_F(AlarmMonitorLogicTest, PendingCandidateSurvivesAnOfferOfTheReportedState) {
  set_limits(std::nullopt, std::nullopt, std::nullopt, 45.0);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 1000ms));
  // The write at 2500 offers AlarmHigh, which is already reported, and does not restart the
  // pending Idle candidate; Idle therefore shows at 3000, 1000 ms after 2000.
  run({{0, 46, ALARM_STATE::Idle},
       {1000, 46, ALARM_STATE::AlarmHigh},
       {2000, 35, ALARM_STATE::AlarmHigh},
       {2500, 46, ALARM_STATE::AlarmHigh},
       // Idle has been a candidate since 2000.
       {3000, 35, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, ApplyAndWithdrawReportWhatTheyDid) {
  // No monitor, or a monitor without limits: nothing installed.
  ControlFunction<double> bare("Bare");
  // Without a monitor, or with a monitor holding only an alarm delay, apply returns false and
  // installs no listener.
  EXPECT_FALSE(apply_controlled_function_alarm_monitor_logic(bare, 0ms));
  monitor->set_alarm_delay(Duration(1000));
  EXPECT_FALSE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  EXPECT_FALSE(function.get_pv().has_on_changed(LISTENER));

  monitor->set_alarm_delay(std::nullopt);
  monitor->set_warn_high(40.0);
  const auto stamp = state_variable().get_timestamp();
  // Apply returns true when it installs the listener and leaves "State" untouched; it returns
  // false when the listener is already there.
  EXPECT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  EXPECT_EQ(state_variable().get_timestamp(), stamp);  // applying computes nothing
  EXPECT_FALSE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  function.set_pv(41.0);
  EXPECT_EQ(state(), ALARM_STATE::WarnHigh);

  // Withdraw returns true only when it removed the listener; afterwards PV writes leave "State" at
  // its last value.
  EXPECT_TRUE(withdraw_controlled_function_alarm_monitor_logic(function));
  EXPECT_FALSE(withdraw_controlled_function_alarm_monitor_logic(function));
  function.set_pv(20.0);
  EXPECT_EQ(state(), ALARM_STATE::WarnHigh);  // keeps its last value

  // With PV gone, both calls return false.
  function->remove_variable(ControlFunction<double>::PATH_PV);
  EXPECT_FALSE(withdraw_controlled_function_alarm_monitor_logic(function));
  EXPECT_FALSE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
}

TEST_F(AlarmMonitorLogicTest, BrokenMonitorsFailAtApplyWithoutInstalling) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  (*monitor)->remove_variable(AlarmMonitor<double>::PATH_ALARM_STATE);
  // A monitor without "State" makes apply throw PathNotFoundException, and no listener is left
  // installed.
  EXPECT_THROW(apply_controlled_function_alarm_monitor_logic(function, 0ms), PathNotFoundException);
  EXPECT_FALSE(function.get_pv().has_on_changed(LISTENER));

  ControlFunction<double> other("Other");
  // A ControlFunction domain stored where the alarm monitor belongs is refused with
  // InapplicablePattern, again without a listener.
  other->put_domain(ControlFunction<double>::PATH_ALARM_MONITOR, ControlFunction<double>("Inner").get_domain(),
                    std::nullopt);
  EXPECT_THROW(apply_controlled_function_alarm_monitor_logic(other, 0ms), pattern_type::InapplicablePattern);
  EXPECT_FALSE(other.get_pv().has_on_changed(LISTENER));
}

TEST_F(AlarmMonitorLogicTest, EnabledModeAndSetPointTakeNoPart) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // Only PV writes evaluate: changing the enabled flag or a limit, or writing SP, writes nothing
  // to "State".
  test::NotificationCounter writes(state_variable());
  monitor->set_enabled(true);
  monitor->set_warn_high(30.0);
  function.set_sp(20.0);
  EXPECT_EQ(writes.take(), 0);
  // The disabled monitor is evaluated like an enabled one, with the new limit.
  monitor->set_enabled(false);
  // The warning limit changed after apply counts with its new value of 30, so 35 warns.
  function.set_pv(35.0);
  EXPECT_EQ(state(), ALARM_STATE::WarnHigh);
}

TEST_F(AlarmMonitorLogicTest, LimitsAddedAfterApplyAreIgnoredAndRemovedOnesCountAsAbsent) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // A limit missing at apply stays ignored when created later, so 50 only warns. Removing the
  // warning limit then makes 50 Idle.
  monitor->set_alarm_high(45.0);
  run({{0, 50, ALARM_STATE::WarnHigh}});
  monitor->set_warn_high(std::nullopt);
  run({{0, 50, ALARM_STATE::Idle}});
}

TEST_F(AlarmMonitorLogicTest, RecreatedChildrenAreFollowedAndNeverMakeAWriteThrow) {
  set_limits(25.0, 30.0, 40.0, 45.0);
  // A zero delay shows a violation at the first write.
  monitor->set_alarm_delay(Duration(0));
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  run({{0, 46, ALARM_STATE::AlarmHigh}});

  // A limit removed and created anew counts with its new value.
  monitor->set_alarm_high(std::nullopt);
  // Unlike a limit missing at apply, a limit that existed at apply is read again after removal:
  // first as absent, then with its new value of 50.
  run({{0, 46, ALARM_STATE::WarnHigh}});
  monitor->set_alarm_high(50.0);
  run({{0, 46, ALARM_STATE::WarnHigh}, {0, 51, ALARM_STATE::AlarmHigh}, {0, 35, ALARM_STATE::Idle}});

  // So does the alarm delay, from the next restart.
  monitor->set_alarm_delay(std::nullopt);
  // 20 at time 0 lies below 25 and starts the new 1000 ms delay, which runs out at the write at
  // 1000.
  monitor->set_alarm_delay(Duration(1000));
  run({{0, 20, ALARM_STATE::Idle}, {1000, 20, ALARM_STATE::AlarmLow}, {1000, 35, ALARM_STATE::Idle}});

  // Without "State" a PV write is stored and evaluates nothing; a new "State" is written again.
  monitor->set_alarm_delay(std::nullopt);
  (*monitor)->remove_variable(AlarmMonitor<double>::PATH_ALARM_STATE);
  // The write is stored and throws nothing, although "State" is missing.
  EXPECT_NO_THROW(function.set_pv(60.0));
  EXPECT_EQ(function.get_pv().get(), 60.0);
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_ALARM_STATE,
                           Var<ALARM_STATE>(ALARM_STATE::Idle, "").get_variable(), std::nullopt);
  // With the delay removed, 61 is above 50 and is reported at once into the recreated "State".
  run({{1000, 61, ALARM_STATE::AlarmHigh}});

  // A "PV" created anew carries no listener; the old one went with its variable.
  function->remove_variable(ControlFunction<double>::PATH_PV);
  // The new PV has no listener, so 35 leaves "State" at AlarmHigh.
  function->put_variable(ControlFunction<double>::PATH_PV, Var<double>(0.0, "").get_variable(), std::nullopt);
  EXPECT_FALSE(function.get_pv().has_on_changed(LISTENER));
  function.set_pv(35.0);
  EXPECT_EQ(state(), ALARM_STATE::AlarmHigh);
}

TEST_F(AlarmMonitorLogicTest, EvaluationFailuresReachTheWriter) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  monitor->set_alarm_delay(Duration(1000));
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));

  // A limit of another type than "PV".
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_WARN_HIGH, Var<int>(40, "").get_variable(), std::nullopt);
  // The write of 41 is stored before evaluation throws, so PV holds 41 even though the writer sees
  // BadValueTypeException.
  EXPECT_THROW(function.set_pv(41.0), BadValueTypeException);
  EXPECT_EQ(function.get_pv().get(), 41.0);
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_WARN_HIGH, Var<double>(40.0, "").get_variable(), std::nullopt);

  // An alarm delay that is no duration, read when the delay starts.
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_ALARM_DELAY, Var<double>(5.0, "").get_variable(), std::nullopt);
  // 41 is above 40 and starts the delay, which is when the delay of the wrong type is read.
  EXPECT_THROW(function.set_pv(41.0), BadValueTypeException);
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_ALARM_DELAY, Var<Duration>(Duration(0), "").get_variable(),
                           std::nullopt);

  // A "State" that holds no alarm state.
  (*monitor)->put_variable(AlarmMonitor<double>::PATH_ALARM_STATE, Var<std::string>("Idle", "").get_variable(),
                           std::nullopt);
  // With a string in "State", evaluating the write of 20 throws BadValueTypeException.
  EXPECT_THROW(function.set_pv(20.0), BadValueTypeException);
}

TEST_F(AlarmMonitorLogicTest, StateListenersMayWithdrawTheLogicOrRemoveALimit) {
  set_limits(std::nullopt, std::nullopt, 40.0, std::nullopt);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(function, 0ms));
  // This listener withdraws the logic while the write that triggered it is still being evaluated.
  // That write still reports WarnHigh, and later PV writes change nothing.
  state_variable().insert_on_changed("~withdraw", [this](const Variable&, const Value&) {
    withdraw_controlled_function_alarm_monitor_logic(function);
  });
  function.set_pv(41.0);
  EXPECT_EQ(state(), ALARM_STATE::WarnHigh);
  EXPECT_FALSE(function.get_pv().has_on_changed(LISTENER));
  function.set_pv(20.0);
  EXPECT_EQ(state(), ALARM_STATE::WarnHigh);

  // A report whose listeners remove a limit: the next write no longer counts it.
  ControlFunction<double> other("Other");
  AlarmMonitor<double> other_monitor = other.get_alarm_monitor().get_or_create();
  other_monitor.set_warn_high(40.0);
  ASSERT_TRUE(apply_controlled_function_alarm_monitor_logic(other, 0ms));
  bool removed = false;
  // This listener removes the warning limit on the first change of state. The write that caused
  // the change completes without throwing, and the next write of 41, with no limit left, reports
  // Idle.
  other_monitor.get_alarm_state().get_variable().insert_on_changed(
      "~remove", [&other, &removed](const Variable& variable, const Value& previous) {
        if (!removed && variable.get_value() != previous) {
          removed = true;
          other->get_domain(ControlFunction<double>::PATH_ALARM_MONITOR)
              .remove_variable(AlarmMonitor<double>::PATH_WARN_HIGH);
        }
      });
  EXPECT_NO_THROW(other.set_pv(41.0));
  EXPECT_TRUE(removed);
  EXPECT_NO_THROW(other.set_pv(41.0));
  EXPECT_EQ(other_monitor.get_alarm_state().get(), ALARM_STATE::Idle);
}

TEST(AlarmMonitorSMTest, EvaluatesThroughItsOwnViews) {
  test::FakeSteadyClock clock;
  ControlFunction<double> function("Temperature");
  AlarmMonitor<double> monitor = function.get_alarm_monitor().get_or_create();
  monitor.set_warn_high(40.0);
  monitor.set_alarm_delay(Duration(500));
  // A machine with no settle time starts Idle with no delay running, and evaluate does nothing
  // until its views are assigned.
  AlarmMonitorSM machine(0ms);
  EXPECT_EQ(machine.internal_state, ALARM_STATE::Idle);
  EXPECT_FALSE(machine.delay_running);
  // Without views nothing is reached and nothing happens.
  EXPECT_NO_THROW(machine.evaluate());

  // The views are set by hand to the function's PV and the monitor's State, warning limit and
  // delay.
  machine.process_value = pattern::make_optional<Var<Value>>(function, ControlFunction<Value>::PATH_PV);
  machine.state = pattern::make_optional<Var<ALARM_STATE>>(monitor, AlarmMonitor<Value>::PATH_ALARM_STATE);
  machine.warn_high = pattern::make_optional<Var<Value>>(monitor, AlarmMonitor<Value>::PATH_WARN_HIGH);
  machine.alarm_delay = monitor.get_alarm_delay();
  function.get_pv().set_value(41.0, CALLBACK_RESTRAIN::NONE, false);
  clock.at(100);
  // At 100 the machine classifies WarnHigh internally and starts the 500 ms delay, but "State"
  // still holds Idle.
  machine.evaluate();
  EXPECT_EQ(machine.internal_state, ALARM_STATE::WarnHigh);
  EXPECT_TRUE(machine.delay_running);
  EXPECT_EQ(monitor.get_alarm_state().get(), ALARM_STATE::Idle);
  // At 600 the delay has run for 500 ms, so WarnHigh is written.
  clock.at(600);
  machine.evaluate();
  EXPECT_EQ(monitor.get_alarm_state().get(), ALARM_STATE::WarnHigh);

  // Restarting the delay starts it anew but does not take back the state already written.
  machine.restart_alarm_delay();
  machine.evaluate();
  EXPECT_EQ(monitor.get_alarm_state().get(), ALARM_STATE::WarnHigh);
}

} // namespace
} // namespace kx::information_model::logic
