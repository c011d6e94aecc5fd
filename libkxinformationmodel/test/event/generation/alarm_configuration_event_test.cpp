/*
 * Checks configuration events of an alarm monitor. raise_event_on_alarm_limit_changed puts a
 * listener named BOUND on each present limit, and raise_event_on_alarm_enabled_changed puts one
 * named ENABLED on the monitor's Enabled switch. A change is reported only after the new value has
 * held for the settle time, and the first settled value is the baseline. Messages name the item,
 * the limit and its old and new value with unit, and the context is the function's domain. The
 * withdraw functions remove those listeners and tell whether any was removed.
 */
#include "kx/information_model/event/generation/alarm_configuration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::LidDoorFunction;
using symbol_list::PRIORITY;
using test::RecordingEventDAO;
using test::rewrite_for;
using test::rewrite_until;

// Settle time of the fixture's registrations; a reported event is stamped with the variable's
// timestamp minus this, as the checks below show.
constexpr std::chrono::milliseconds SETTLE = 50ms;
const std::string BOUND = "_OnAlarmBoundChangedEvent";
const std::string ENABLED = "_OnAlarmEnabledChangedEvent";

class AlarmConfigurationEventTest : public ::testing::Test {
protected:
  // Both listeners go on the sample temperature function before each test, so tests start
  // registered.
  void SetUp() override {
    ASSERT_TRUE(raise_event_on_alarm_limit_changed(dao, m.temp(), SETTLE));
    ASSERT_TRUE(raise_event_on_alarm_enabled_changed(dao, m.temp(), SETTLE));
  }
  Variable& monitor(const std::string& child) { return m.variable("Units/U1/Functions/Temp/AlarmMonitor/" + child); }
  void set(Variable& variable, Value value) { variable.set_value(std::move(value), CALLBACK_RESTRAIN::ALL, false); }
  /// Writes the value until an event more arrives.
  bool reported(Variable& variable, const Value& value) {
    const std::size_t before = dao.events.size();
    // One write only starts the settle wait, so the value is written again and again until the
    // event count rises above the count taken before.
    return rewrite_until([&] { set(variable, value); }, [&] { return dao.events.size() > before; });
  }
  // 2 * 50 ms + 20 ms = 120 ms of rewriting, more than twice the settle time, so the value settles
  // either as baseline or as a report.
  void hold(Variable& variable, const Value& value) { rewrite_for([&] { set(variable, value); }, 2 * SETTLE + 20ms); }

  test::SampleModel m;
  RecordingEventDAO dao;
};

TEST_F(AlarmConfigurationEventTest, SettledLimitChangeNamesOldAndNewValue) {
  Variable& high = monitor("AlarmHigh");
  hold(high, Value(40.0));
  EXPECT_TRUE(dao.events.empty()) << "the first settled value is the baseline";
  ASSERT_TRUE(reported(high, Value(42.0)));
  ASSERT_EQ(dao.events.size(), 1u);
  const Event& event = dao.events[0];
  // 40.0 and 42.0 appear as "40" and "42", followed by the limit's unit.
  EXPECT_EQ(event.message, "Temperature parameter 'AlarmHigh' changed from 40 degC to 42 degC.");
  EXPECT_EQ(event.priority, PRIORITY::Notice);
  EXPECT_EQ(event.subclass, "value-changed");
  EXPECT_EQ(event.type_id, "1111000.33");
  EXPECT_EQ(event.get_context(), m.temp().get_domain().get_absolute_path());
  EXPECT_EQ(event.timestamp, high.get_timestamp() - SETTLE);
}

TEST_F(AlarmConfigurationEventTest, MonitorSwitchedOffAndOn) {
  Variable& enabled = monitor("Enabled");
  hold(enabled, Value(true));
  ASSERT_TRUE(reported(enabled, Value(false)));
  // Switching the monitor off is reported as "disabled" with type id .35; switching it on gives
  // "enabled" with .34.
  EXPECT_EQ(dao.events.back().message, "Temperature alert disabled.");
  EXPECT_EQ(dao.events.back().type_id, "1111000.35");
  EXPECT_EQ(dao.events.back().timestamp, enabled.get_timestamp() - SETTLE);
  ASSERT_TRUE(reported(enabled, Value(true)));
  EXPECT_EQ(dao.events.back().message, "Temperature alert enabled.");
  EXPECT_EQ(dao.events.back().type_id, "1111000.34");
  EXPECT_EQ(dao.events.back().priority, PRIORITY::Notice);
}

TEST_F(AlarmConfigurationEventTest, GatesHoldLimitAndSwitchChanges) {
  Variable& low = monitor("AlarmLow");
  Variable& enabled = monitor("Enabled");
  hold(low, Value(20.0));
  hold(enabled, Value(true));
  // A disabled monitor holds limit changes; the change is reported once it is enabled again.
  set(enabled, Value(false));
  hold(low, Value(10.0));
  // The lower limit settled while the monitor was off, yet no event was written.
  EXPECT_TRUE(dao.events.empty());
  dao.events.clear();
  set(enabled, Value(true));
  // After re-enabling, 20 is still the last reported value, so the message reads from 20 to 10.
  ASSERT_TRUE(reported(low, Value(10.0)));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature parameter 'AlarmLow' changed from 20 degC to 10 degC."});
  // A disabled function holds both kinds.
  dao.events.clear();
  Variable& function_enabled = m.variable("Units/U1/Functions/Temp/Enabled");
  set(function_enabled, Value(false));
  // With the function's own Enabled false, neither the monitor switch going off nor a new limit is
  // reported.
  hold(enabled, Value(false));
  hold(low, Value(15.0));
  EXPECT_TRUE(dao.events.empty());
  // A monitor's "Mode" or "AlarmDelay" is not watched.
  EXPECT_FALSE(monitor("Mode").has_on_changed(BOUND));
}

TEST_F(AlarmConfigurationEventTest, RegistrationResults) {
  for (const char* limit : {"AlarmLow", "WarnLow", "WarnHigh", "AlarmHigh"}) {
    EXPECT_TRUE(monitor(limit).has_on_changed(BOUND)) << limit;
  }
  EXPECT_TRUE(monitor("Enabled").has_on_changed(ENABLED));
  // A repeated registration on the same function returns false for both kinds.
  EXPECT_FALSE(raise_event_on_alarm_limit_changed(dao, m.temp(), 0ms));
  EXPECT_FALSE(raise_event_on_alarm_enabled_changed(dao, m.temp(), 0ms));

  ControlFunction<Value> bare("Speed");
  // A function with no alarm monitor gets no listener, and withdrawing from it finds none.
  EXPECT_FALSE(raise_event_on_alarm_limit_changed(dao, bare, 0ms));
  EXPECT_FALSE(raise_event_on_alarm_enabled_changed(dao, bare, 0ms));
  EXPECT_FALSE(withdraw_event_on_alarm_limit_changed(bare));
  EXPECT_FALSE(withdraw_event_on_alarm_enabled_changed(bare));

  // Only the present limits get a listener.
  ControlFunction<Value> two("Pressure");
  AlarmMonitor<Value> monitor_of_two = two.get_alarm_monitor().get_or_create();
  monitor_of_two.set_alarm_low(Value(1.0));
  monitor_of_two.set_alarm_high(Value(9.0));
  // Only AlarmLow and AlarmHigh exist here; registration still returns true and binds just those
  // two.
  EXPECT_TRUE(raise_event_on_alarm_limit_changed(dao, two, 0ms));
  EXPECT_TRUE(monitor_of_two.get_alarm_low()->has_on_changed(BOUND));
  EXPECT_TRUE(monitor_of_two.get_alarm_high()->has_on_changed(BOUND));
  EXPECT_FALSE(monitor_of_two.get_domain().has_variable("WarnLow")) << "nothing is created";

  ControlFunction<Value> flow("Flow");
  flow.get_alarm_monitor().get_or_create().get_domain().remove_variable("Enabled");
  // The enabled listener needs the monitor's Enabled variable; without it the call throws
  // PathNotFoundException.
  EXPECT_THROW(raise_event_on_alarm_enabled_changed(dao, flow, 0ms), PathNotFoundException);
}

TEST_F(AlarmConfigurationEventTest, LidMonitorsNameTheLid) {
  LidDoorFunction lid = m.lid();
  AlarmMonitor<Duration> open = m.lid_alarm("Open");
  AlarmMonitor<Duration> unlocked = m.lid_alarm("Unlocked");
  RecordingEventDAO store;
  // For a lid/door function, each monitor under its alarms gets the listener, here Open and
  // Unlocked.
  EXPECT_TRUE(raise_event_on_alarm_enabled_changed(store, lid, 0ms));
  EXPECT_TRUE(open.get_enabled().has_on_changed(ENABLED));
  EXPECT_TRUE(unlocked.get_enabled().has_on_changed(ENABLED));
  EXPECT_TRUE(raise_event_on_alarm_limit_changed(store, lid, 0ms));
  // With settle time 0, each variable's first write is its baseline, so only the second write of
  // Unlocked and of Open's AlarmHigh is reported.
  unlocked.set_enabled(true);
  unlocked.set_enabled(false);
  open.set_alarm_high(Duration(60000));
  open.set_alarm_high(Duration(90000));
  // Durations are milliseconds: 60000 shows as 1:00 min and 90000 as 1:30 min.
  ASSERT_EQ(store.messages(), (std::vector<std::string>{"Lid alert disabled.",
                                                         "Lid parameter 'AlarmHigh' changed from 1:00 min to 1:30 min."}));
  // The context is the lid function's domain, not the monitor's.
  EXPECT_EQ(store.events[0].get_context(), lid.get_domain().get_absolute_path());
  EXPECT_TRUE(withdraw_event_on_alarm_enabled_changed(lid));
  EXPECT_FALSE(unlocked.get_enabled().has_on_changed(ENABLED));
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(lid));
  EXPECT_FALSE(open.get_alarm_high()->has_on_changed(BOUND));
}

// The forms later callers use: a control function, a lid/door function, a monitor and single
// limits. Each picks its overload.
TEST_F(AlarmConfigurationEventTest, WithdrawLimitListenersByEveryCallForm) {
  ControlFunction<Value> control = m.temp();
  // Withdrawing returns true when it removed a listener and false once none is left.
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(control));
  EXPECT_FALSE(monitor("AlarmHigh").has_on_changed(BOUND));
  EXPECT_FALSE(withdraw_event_on_alarm_limit_changed(control));

  ASSERT_TRUE(raise_event_on_alarm_limit_changed(dao, m.temp(), SETTLE));
  AlarmMonitor<Value> alarm_monitor = m.monitor();
  // The monitor overload clears the listeners of all four limits at once.
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(alarm_monitor));
  for (const char* limit : {"AlarmLow", "WarnLow", "WarnHigh", "AlarmHigh"}) {
    EXPECT_FALSE(monitor(limit).has_on_changed(BOUND)) << limit;
  }

  ASSERT_TRUE(raise_event_on_alarm_limit_changed(dao, m.temp(), SETTLE));
  Var<Value> warn_low = *m.monitor().get_warn_low();
  Var<Value> warn_high = *m.monitor().get_warn_high();
  // The single-limit overload removes only that limit's listener; AlarmLow and AlarmHigh keep
  // theirs.
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(warn_low));
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(warn_high));
  EXPECT_FALSE(withdraw_event_on_alarm_limit_changed(warn_high)) << "no listener left on it";
  EXPECT_TRUE(monitor("AlarmLow").has_on_changed(BOUND));
  EXPECT_TRUE(monitor("AlarmHigh").has_on_changed(BOUND));

  LidDoorFunction lid("Lid");
  lid.get_alarms().put_alarm_monitor("Open", AlarmMonitor<Duration>()).set_alarm_high(Duration(60000));
  // A new lid with a single Open monitor: one withdrawal removes its listener and the next finds
  // nothing.
  ASSERT_TRUE(raise_event_on_alarm_limit_changed(dao, lid, 0ms));
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(lid));
  EXPECT_FALSE(withdraw_event_on_alarm_limit_changed(lid));
}

} // namespace
} // namespace kx::information_model::event::generation
