/*
 * Checks alarm state events. raise_event_on_alarm_state_changed puts a listener named
 * _OnAlarmStateChangedEvent on the AlarmState of a function's alarm monitor, or of each monitor
 * under a lid/door function's alarms. A state is reported only after it has held for the settle
 * time and differs from the last state reported; the first settled state is the baseline. The
 * state and the present warning and alert limits choose message, priority and type id. The Enabled
 * switches of the function and the monitor hold reports while false.
 */
#include "kx/information_model/event/generation/alarm_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::LidDoorFunction;
using symbol_list::ALARM_STATE;
using symbol_list::PRIORITY;
using test::RecordingEventDAO;
using test::rewrite_for;
using test::rewrite_until;

// Settle time of the fixture's registration; reported events are stamped with the state's
// timestamp minus this.
constexpr std::chrono::milliseconds SETTLE = 50ms;

class AlarmStateEventTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(raise_event_on_alarm_state_changed(dao, m.temp(), SETTLE)); }

  void write(ALARM_STATE state) { m.monitor().set_alarm_state(state); }
  /// Writes the state until an event more arrives.
  bool reported(ALARM_STATE state) {
    const std::size_t before = dao.events.size();
    // One write only starts the settle wait, so the state is rewritten until the event count rises
    // above the count taken before.
    return rewrite_until([&] { write(state); }, [&] { return dao.events.size() > before; });
  }
  /// Writes the state for more than twice the settle time.
  void hold(ALARM_STATE state) { rewrite_for([&] { write(state); }, 2 * SETTLE + 20ms); }
  // Timestamp of the latest state write, the reference for the event timestamps checked below.
  TimePoint state_time() { return m.monitor().get_alarm_state().get_timestamp(); }

  test::SampleModel m;
  RecordingEventDAO dao;
};

TEST_F(AlarmStateEventTest, SettledStatesRaiseTheirEvents) {
  hold(ALARM_STATE::Idle);
  EXPECT_TRUE(dao.events.empty()) << "the first settled state is the baseline";

  ASSERT_TRUE(reported(ALARM_STATE::AlarmHigh));
  const Event& alarm = dao.events.back();
  EXPECT_EQ(alarm.message, "Temperature above alert limit 40 degC.");
  EXPECT_EQ(alarm.priority, PRIORITY::Alarm);
  EXPECT_EQ(alarm.subclass, "value-alarm");
  EXPECT_EQ(alarm.type_id, "1111000.3");
  EXPECT_EQ(alarm.kind, symbol_list::KIND::single);
  EXPECT_EQ(alarm.get_context(), m.temp().get_domain().get_absolute_path());
  // 50'000'000 ns is the 50 ms settle time.
  EXPECT_EQ(alarm.timestamp, state_time() - std::chrono::nanoseconds(50'000'000));

  ASSERT_TRUE(reported(ALARM_STATE::WarnHigh));
  // WarnHigh names the warning limit 35 and gets priority Warn.
  EXPECT_EQ(dao.events.back().message, "Temperature above warning limit 35 degC.");
  EXPECT_EQ(dao.events.back().priority, PRIORITY::Warn);
  EXPECT_EQ(dao.events.back().type_id, "1111000.4");

  // Equal warning and alert limits: the alert-limit text with the priority Warn.
  m.monitor().get_warn_high()->set(Value(40.0));
  // AlarmHigh is reported first because WarnHigh was the last reported state; rewriting WarnHigh
  // alone would raise nothing.
  ASSERT_TRUE(reported(ALARM_STATE::AlarmHigh));
  ASSERT_TRUE(reported(ALARM_STATE::WarnHigh));
  EXPECT_EQ(dao.events.back().message, "Temperature above alert limit 40 degC.");
  EXPECT_EQ(dao.events.back().priority, PRIORITY::Warn);
  // With equal limits, the alert limit supplies the text and type id, while the state supplies the
  // priority.
  EXPECT_EQ(dao.events.back().type_id, "1111000.3");

  ASSERT_TRUE(reported(ALARM_STATE::Idle));
  // A return to Idle is reported as a Notice with subclass unspecific and no limit.
  EXPECT_EQ(dao.events.back().message, "Temperature value good.");
  EXPECT_EQ(dao.events.back().priority, PRIORITY::Notice);
  EXPECT_EQ(dao.events.back().subclass, "unspecific");
  EXPECT_EQ(dao.events.back().type_id, "1111000.5");
  EXPECT_EQ(dao.events.back().timestamp, state_time() - SETTLE);

  hold(ALARM_STATE::Idle);
  // Five events in all: AlarmHigh, WarnHigh, AlarmHigh, WarnHigh and Idle.
  EXPECT_EQ(dao.events.size(), 5u) << "rewriting the reported state adds nothing";
}

TEST_F(AlarmStateEventTest, StateAndLimitsChooseTheEvent) {
  const struct {
    ALARM_STATE state;
    std::optional<double> low_warn;  // WarnLow, or WarnHigh for the high side; empty removes it
    std::optional<double> low_alarm; // AlarmLow, or AlarmHigh
    std::string message;
    PRIORITY priority;
    std::string type_id;
  } cases[] = {
      {ALARM_STATE::WarnLow, 25.0, 20.0, "Temperature below warning limit 25 degC.", PRIORITY::Warn, "1111000.2"},
      {ALARM_STATE::WarnLow, std::nullopt, 20.0, "Temperature below warning limit.", PRIORITY::Warn, "1111000.2"},
      {ALARM_STATE::WarnLow, 20.0, 20.0, "Temperature below alert limit 20 degC.", PRIORITY::Warn, "1111000.1"},
      {ALARM_STATE::AlarmLow, 25.0, 20.0, "Temperature below alert limit 20 degC.", PRIORITY::Alarm, "1111000.1"},
      {ALARM_STATE::AlarmLow, 25.0, std::nullopt, "Temperature below alert limit.", PRIORITY::Alarm, "1111000.1"},
      {ALARM_STATE::WarnHigh, std::nullopt, 40.0, "Temperature above warning limit.", PRIORITY::Warn, "1111000.4"},
      {ALARM_STATE::AlarmHigh, 35.0, std::nullopt, "Temperature above alert limit.", PRIORITY::Alarm, "1111000.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const bool low = c.state == ALARM_STATE::WarnLow || c.state == ALARM_STATE::AlarmLow;
    // The limits are set before the registration, which binds the views of the present ones.
    test::SampleModel model;
    AlarmMonitor<Value> monitor = model.monitor();
    auto set = [&](const char* name, std::optional<double> limit) {
      if (limit) {
        monitor.get_domain().get_variable(name).set_value(Value(*limit), CALLBACK_RESTRAIN::NONE, false);
      } else {
        monitor.get_domain().remove_variable(name);
      }
    };
    set(low ? "WarnLow" : "WarnHigh", c.low_warn);
    set(low ? "AlarmLow" : "AlarmHigh", c.low_alarm);
    RecordingEventDAO store;
    // Settle 20 ms; the 50 ms of Idle below is more than twice that, so Idle becomes the baseline
    // and the chosen state is the only report.
    ASSERT_TRUE(raise_event_on_alarm_state_changed(store, model.temp(), 20ms));
    rewrite_for([&] { monitor.set_alarm_state(ALARM_STATE::Idle); }, 50ms);
    ASSERT_TRUE(rewrite_until([&] { monitor.set_alarm_state(c.state); }, [&] { return !store.events.empty(); }));
    ASSERT_EQ(store.events.size(), 1u);
    EXPECT_EQ(store.events[0].message, c.message);
    EXPECT_EQ(store.events[0].priority, c.priority);
    EXPECT_EQ(store.events[0].type_id, c.type_id);
  }
}

TEST_F(AlarmStateEventTest, DisabledFunctionOrMonitorHoldsTheReport) {
  hold(ALARM_STATE::Idle);
  // Both switches are tried in turn: the function's Enabled, then the monitor's.
  for (const char* path : {"Units/U1/Functions/Temp/Enabled", "Units/U1/Functions/Temp/AlarmMonitor/Enabled"}) {
    SCOPED_TRACE(path);
    Variable& enabled = m.variable(path);
    enabled.set_value(Value(false), CALLBACK_RESTRAIN::ALL, false);
    // AlarmLow held while the switch is false raises nothing.
    hold(ALARM_STATE::AlarmLow);
    EXPECT_TRUE(dao.events.empty());
    enabled.set_value(Value(true), CALLBACK_RESTRAIN::ALL, false);
    // Back to the reported state before the change had settled: nothing.
    hold(ALARM_STATE::Idle);
    // Idle was already the reported state, so going back to it is no change.
    EXPECT_TRUE(dao.events.empty());
  }
  // A change made while disabled is reported once the switch is on again and it has settled.
  Variable& enabled = m.variable("Units/U1/Functions/Temp/AlarmMonitor/Enabled");
  enabled.set_value(Value(false), CALLBACK_RESTRAIN::ALL, false);
  hold(ALARM_STATE::WarnLow);
  enabled.set_value(Value(true), CALLBACK_RESTRAIN::ALL, false);
  // WarnLow held while off is reported once the switch is on and rewrites let it settle; the text
  // uses the WarnLow limit 25.
  ASSERT_TRUE(reported(ALARM_STATE::WarnLow));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature below warning limit 25 degC."});
}

TEST_F(AlarmStateEventTest, FlickerWithinTheSettleTimeRaisesNothing) {
  hold(ALARM_STATE::Idle);
  // Each AlarmHigh is overwritten at once, so none stays for the 50 ms settle time.
  for (int i = 0; i < 5; ++i) {
    write(ALARM_STATE::AlarmHigh);
    write(ALARM_STATE::Idle);
  }
  hold(ALARM_STATE::Idle);
  EXPECT_TRUE(dao.events.empty());
}

TEST_F(AlarmStateEventTest, SecondRegistrationKeepsTheFirstFilter) {
  hold(ALARM_STATE::Idle);
  // The second call with settle time 0 returns false and leaves the first listener in place.
  EXPECT_FALSE(raise_event_on_alarm_state_changed(dao, m.temp(), 0ms));
  // The kept listener still has its baseline and its settle time.
  write(ALARM_STATE::AlarmHigh);
  // A single write of AlarmHigh: under the kept 50 ms settle time nothing is reported yet.
  EXPECT_TRUE(dao.events.empty());
  ASSERT_TRUE(reported(ALARM_STATE::AlarmHigh));
  // Withdrawing returns true once and then false, and the listener name is gone.
  EXPECT_TRUE(withdraw_event_on_alarm_state_changed(m.temp()));
  EXPECT_FALSE(withdraw_event_on_alarm_state_changed(m.temp()));
  EXPECT_FALSE(m.monitor().get_alarm_state().has_on_changed("_OnAlarmStateChangedEvent"));
}

TEST_F(AlarmStateEventTest, RefusedEventIsLostAndLaterOnesArrive) {
  hold(ALARM_STATE::Idle);
  // With refuse set, the recording DAO declines add_event; offered counts the attempts.
  dao.refuse = true;
  rewrite_until([&] { write(ALARM_STATE::AlarmHigh); }, [&] { return dao.offered == 1; });
  dao.refuse = false;
  hold(ALARM_STATE::AlarmHigh);
  // The refused AlarmHigh counts as reported, so holding it adds nothing and only the next change,
  // to Idle, is written.
  EXPECT_TRUE(dao.events.empty()) << "the refused state counts as reported";
  ASSERT_TRUE(reported(ALARM_STATE::Idle));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature value good."});
}

TEST_F(AlarmStateEventTest, ThrowingListenerLeavesTheValueStored) {
  hold(ALARM_STATE::Idle);
  // An item name that is no text makes the event definition throw.
  Domain& temp = m.temp().get_domain();
  temp.remove_variable("ItemName");
  // ItemName now holds an int instead of text.
  temp.put_variable("ItemName", pattern::Var<int>(5, "").get_variable(), std::nullopt);
  bool thrown = false;
  rewrite_until(
      [&] {
        try {
          // The exception from building the event reaches the writer, yet the new state stays
          // stored, as checked below.
          write(ALARM_STATE::AlarmHigh);
        } catch (const BadValueTypeException&) {
          thrown = true;
        }
      },
      [&] { return thrown; });
  EXPECT_TRUE(thrown);
  EXPECT_EQ(m.monitor().get_alarm_state().get(), ALARM_STATE::AlarmHigh);
}

TEST_F(AlarmStateEventTest, RemovedLimitIsAbsentAndARecreatedOneCountsWithItsValue) {
  hold(ALARM_STATE::Idle);
  Domain& monitor = m.monitor().get_domain();
  monitor.remove_variable("AlarmHigh");
  // With AlarmHigh removed, the text has no limit value.
  ASSERT_TRUE(reported(ALARM_STATE::AlarmHigh));
  EXPECT_EQ(dao.events.back().message, "Temperature above alert limit.");
  pattern::Var<double> recreated(45.0, "");
  recreated.set_engineering_unit("degC");
  // The recreated AlarmHigh of 45 degC is read at the next report; Idle comes first because
  // AlarmHigh was the last reported state.
  monitor.put_variable("AlarmHigh", recreated.get_variable(), std::nullopt);
  ASSERT_TRUE(reported(ALARM_STATE::Idle));
  ASSERT_TRUE(reported(ALARM_STATE::AlarmHigh));
  EXPECT_EQ(dao.events.back().message, "Temperature above alert limit 45 degC.");
  // A removed function "Enabled" is an open gate; the listener creates no child.
  m.temp().get_domain().remove_variable("Enabled");
  ASSERT_TRUE(reported(ALARM_STATE::Idle));
  // The listener treats a missing function Enabled as on and does not create one.
  EXPECT_FALSE(m.temp().get_domain().has_variable("Enabled"));
}

TEST(AlarmStateEventRegistration, FunctionsWithoutOrWithSeveralMonitors) {
  RecordingEventDAO dao;
  ControlFunction<Value> bare("Speed");
  // A function without an alarm monitor gets no listener and has none to withdraw.
  EXPECT_FALSE(raise_event_on_alarm_state_changed(dao, bare, 0ms));
  EXPECT_FALSE(withdraw_event_on_alarm_state_changed(bare));

  ControlFunction<Value> wrong("Level");
  wrong.get_domain().put_domain("AlarmMonitor", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // A monitor domain of pattern ANY is rejected with InapplicablePattern.
  EXPECT_THROW(raise_event_on_alarm_state_changed(dao, wrong, 0ms), pattern_type::InapplicablePattern);

  LidDoorFunction empty("Door");
  // A lid whose Alarms holds no monitor gets no listener.
  EXPECT_FALSE(raise_event_on_alarm_state_changed(dao, empty, 0ms)) << "empty Alarms";
  test::SampleModel m;
  LidDoorFunction lid = m.lid();
  AlarmMonitor<Duration> open = m.lid_alarm("Open");
  AlarmMonitor<Duration> unlocked = m.lid_alarm("Unlocked");
  EXPECT_TRUE(raise_event_on_alarm_state_changed(dao, lid, 0ms));
  EXPECT_TRUE(open.get_alarm_state().has_on_changed("_OnAlarmStateChangedEvent"));
  EXPECT_TRUE(unlocked.get_alarm_state().has_on_changed("_OnAlarmStateChangedEvent"));
  // Settle time 0: the first write is the baseline, the next change is reported at once.
  open.set_alarm_state(ALARM_STATE::Idle);
  open.set_alarm_state(ALARM_STATE::AlarmHigh);
  ASSERT_EQ(dao.events.size(), 1u);
  // Open's AlarmHigh of 60000 ms shows as 1:00 min, and the context is the lid's domain.
  EXPECT_EQ(dao.events[0].message, "Lid above alert limit 1:00 min.");
  EXPECT_EQ(dao.events[0].get_context(), lid.get_domain().get_absolute_path());
  EXPECT_TRUE(withdraw_event_on_alarm_state_changed(lid));
  EXPECT_FALSE(open.get_alarm_state().has_on_changed("_OnAlarmStateChangedEvent"));
  EXPECT_FALSE(unlocked.get_alarm_state().has_on_changed("_OnAlarmStateChangedEvent"));

  LidDoorFunction no_alarms("Door");
  no_alarms.get_domain().remove_domain("Alarms");
  // Without the Alarms domain, registration throws PathNotFoundException.
  EXPECT_THROW(raise_event_on_alarm_state_changed(dao, no_alarms, 0ms), PathNotFoundException);
}

} // namespace
} // namespace kx::information_model::event::generation
