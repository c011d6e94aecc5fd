/*
 * Tests for the common logic that apply_common_logic installs on a system, unit, device or single
 * function, and that withdraw_common_logic removes. A fixture builds one unit holding functions of
 * each kind, plus a device. The tests compare every variable's listener names and history kind
 * against an expected map. They also drive process and set values through the installed listeners
 * and check the alarm states, the aggregate states and the recently-used set point lists that
 * result. A fake steady clock fixes the time seen by logic that waits for a value to settle.
 */
#include "kx/information_model/logic/common_logic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../pattern_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"
#include "kx/information_model/logic/controlled_function_alarm_monitor_logic.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/serialization/properties.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "logic_test_support.hpp"

namespace kx::information_model::logic {
namespace {

using nlohmann::json;
using pattern::System;
using pattern::Var;
using pattern::component::Device;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::Functions;
using pattern::unit::LidDoorFunction;
using pattern::unit::MultiModalControlFunction;
using pattern::unit::TimerFunction;
using pattern::unit::Unit;
using serialization::PROPERTIES;
using symbol_list::AGGREGATE_ALARM_STATE;
using symbol_list::ALARM_STATE;
using symbol_list::STATE;
using symbol_list::UNIT_STATE;
using namespace std::chrono_literals;
using Doubles = std::vector<double>;

// Listener names as they appear in a variable's onChangedNames; the expected map compares them as
// dumped JSON arrays, so spelling must match exactly.
const std::string AGGREGATE = "_AggregateAlarmStateChangedLogic";
const std::string ALARM_STATE_TO_AGGREGATE = "_AlarmStateChangedLogic";
const std::string MONITOR = "_ControlledFunctionAlarmMonitorLogic";
const std::string RECENTLY_USED = "_SpsRecentlyUsedLogic";
const std::string SUGGESTED = "historySuggested";

/// A control function with an aggregate alarm state, a set point, its list and a monitor with the
/// given limits.
ControlFunction<double> make_control(const std::string& name, std::optional<double> warn_high,
                                     std::optional<double> alarm_high) {
  // The aggregate state starts at Idle, the set point at 20 and the recently-used list empty, so
  // each listener the walk installs has a variable to attach to.
  ControlFunction<double> function(name);
  function.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
  function.set_sp(20.0);
  function->put_variable(ControlFunction<double>::PATH_SPS_RECENTLY_USED, Variable(Value(Doubles{}), ""), std::nullopt);
  // An alarm monitor is created only when a high limit is given; without one the walk puts no
  // monitor listener on PV, which applied() expresses with monitor == false.
  if (warn_high || alarm_high) {
    AlarmMonitor<double> monitor = function.get_alarm_monitor().get_or_create();
    monitor.set_warn_high(warn_high);
    monitor.set_alarm_high(alarm_high);
  }
  return function;
}

/// A unit with functions of every kind, in a system that also holds a device.
class CommonLogicTest : public ::testing::Test {
protected:
  CommonLogicTest() : system("sys", "inc", "gw", "0001") {
    Unit unit_pattern("Unit1", "gw", "unit1");
    unit.emplace(system.get_units().get_or_create().put_unit("Unit1", unit_pattern));
    system.get_devices().get_or_create().put_device("Device1", Device("Device1", "gw", "device1"), 0);
    functions.emplace(unit->get_functions().get_or_create());

    // Temperature ends up with alarm low 25, warn low 30, warn high 40 and alarm high 45, so 24 is
    // AlarmLow, 35 is Idle, 42 is WarnHigh and 46 is AlarmHigh.
    ControlFunction<double> temperature = make_control("Temperature", 40.0, 45.0);
    AlarmMonitor<double> monitor = temperature.get_alarm_monitor().get_or_create();
    monitor.set_alarm_low(25.0);
    monitor.set_warn_low(30.0);
    functions->put_function("Temperature", temperature);
    // Warn and alarm limits are both 80 here; the step table expects 85 to reach WarnHigh on the
    // first write and AlarmHigh on the repeated write.
    functions->put_function("Humidity", make_control("Humidity", 80.0, 80.0));

    LidDoorFunction door("Door");
    door.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    door.get_alarms().put_alarm_monitor("Opened", AlarmMonitor<Duration>());
    functions->put_function("Door", door);

    TimerFunction timer("Timer");
    timer.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    functions->put_function("Timer", timer);

    MultiModalControlFunction speed("Speed");
    speed.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    // RPM gets no monitor, while RCF gets one because it has a warn high of 100.
    speed.get_modes().put_mode("RPM", make_control("RPM", std::nullopt, std::nullopt));
    speed.get_modes().put_mode("RCF", make_control("RCF", 100.0, std::nullopt));
    functions->put_function("Speed", speed);

    // A control function whose aggregate state comes from its sub-functions.
    ControlFunction<double> stirrer = make_control("Stirrer", std::nullopt, std::nullopt);
    // Motor and Countdown live below Stirrer, so their aggregate states feed Stirrer's, and
    // Stirrer's feeds the unit's.
    Functions subs = stirrer.get_functions().get_or_create();
    subs.put_function("Motor", make_control("Motor", 50.0, 60.0));
    TimerFunction countdown("Countdown");
    countdown.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    subs.put_function("Countdown", countdown);
    functions->put_function("Stirrer", stirrer);

    Function plain("Plain");
    plain.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
    functions->put_function("Plain", plain);
    // Not a function: skipped by the walk.
    functions->get_domain().put_domain("Stray", Unit("Stray", "gw", "stray").get_domain(), std::nullopt);
  }

  // Rewraps the stored function's domain as F, so the same entry can be read as a Function or as a
  // ControlFunction.
  template <typename F = ControlFunction<double>>
  F function(const std::string& name) {
    return F(functions->get_function(name).get_domain());
  }
  /// The domain at a path that starts with "/" below the system.
  Domain& item(const std::string& path) { return system->get_domain(Path(path.substr(1))); }
  AGGREGATE_ALARM_STATE aggregate_of(const std::string& name) {
    return function<Function>(name).get_aggregate_alarm_state()->get();
  }
  AGGREGATE_ALARM_STATE unit_aggregate() { return unit->get_aggregate_alarm_state().get(); }
  ALARM_STATE monitor_state(const std::string& name) {
    return function(name).get_alarm_monitor()->get_alarm_state().get();
  }

  /// Every variable's listener names and every history kind, by path below the system.
  std::map<std::string, std::string> listeners_and_marks() {
    std::map<std::string, std::string> result;
    const json document =
        test::document_of(system.get_domain(), PROPERTIES::ON_CHANGED_NAMES | PROPERTIES::HISTORY_KIND);
    for (const auto& [path, entry] : document.items()) {
      if (entry.contains("onChangedNames") && !entry["onChangedNames"].empty()) {
        result[path] = entry["onChangedNames"].dump();
      }
      if (entry.contains("history_kind") && !entry["history_kind"].is_null()) {
        // The history kind is stored under the path plus " history", so a variable with both a
        // listener and a history kind gives two entries.
        result[path + " history"] = entry["history_kind"].get<std::string>();
      }
    }
    return result;
  }

  test::FakeSteadyClock clock;
  System system;
  std::optional<Unit> unit;
  std::optional<Functions> functions;
};

// Path prefix of the fixture's functions, in the same form as the keys in listeners_and_marks().
const std::string F = "/Units/Unit1/Functions/";

std::string names(std::initializer_list<std::string> listeners) {
  // Dumps the names the same way listeners_and_marks() dumps onChangedNames, so the two strings
  // compare equal.
  return json(std::vector<std::string>(listeners)).dump();
}

/// What the whole walk installs on the fixture's model.
std::map<std::string, std::string> applied() {
  std::map<std::string, std::string> expected;
  // Expected marks for one control function. PV and SP get history kinds, and SP gets the
  // recently-used listener. A monitored function also gets the monitor listener on PV and a
  // listener on the monitor's state. parent_listener is the name put on the function's own
  // aggregate state.
  const auto control = [&expected](const std::string& path, bool monitor, const std::string& parent_listener) {
    expected[path + "/PV history"] = SUGGESTED;
    expected[path + "/SP history"] = SUGGESTED;
    expected[path + "/SP"] = names({RECENTLY_USED});
    if (monitor) {
      expected[path + "/PV"] = names({MONITOR});
      expected[path + "/AlarmMonitor/State"] = names({ALARM_STATE_TO_AGGREGATE});
    }
    // Modes are called with an empty parent_listener, so their aggregate states get no listener.
    if (!parent_listener.empty()) {
      expected[path + "/AggregateAlarmState"] = names({parent_listener});
    }
  };
  const auto timer = [&expected](const std::string& path) {
    expected[path + "/PV history"] = SUGGESTED;
    expected[path + "/SP history"] = SUGGESTED;
    expected[path + "/SP"] = names({RECENTLY_USED});
    expected[path + "/AggregateAlarmState"] = names({AGGREGATE});
  };
  control(F + "Temperature", true, AGGREGATE);
  control(F + "Humidity", true, AGGREGATE);
  expected[F + "Door/State history"] = SUGGESTED;
  expected[F + "Door/Alarms/Opened/State"] = names({ALARM_STATE_TO_AGGREGATE});
  expected[F + "Door/AggregateAlarmState"] = names({AGGREGATE});
  timer(F + "Timer");
  // The multi-modal function itself is left unmarked; its modes are control functions.
  expected[F + "Speed/AggregateAlarmState"] = names({AGGREGATE});
  control(F + "Speed/Modes/RPM", false, "");
  control(F + "Speed/Modes/RCF", true, "");
  // Stirrer has no monitor of its own, but its sub-functions' aggregate states are listened to, as
  // are the unit's functions'.
  control(F + "Stirrer", false, AGGREGATE);
  control(F + "Stirrer/Functions/Motor", true, AGGREGATE);
  timer(F + "Stirrer/Functions/Countdown");
  // Plain only gets the aggregate listener. The device gets nothing at all, since it holds no
  // functions.
  expected[F + "Plain/AggregateAlarmState"] = names({AGGREGATE});
  return expected;
}

TEST_F(CommonLogicTest, InstallsTheLogicOfEveryKindAndAddsOnlyWhatIsMissingWhenRepeated) {
  const auto before = listeners_and_marks();
  EXPECT_TRUE(before.empty());
  apply_common_logic(system, 1000ms);
  EXPECT_EQ(listeners_and_marks(), applied());
  // A second walk over the already prepared model must leave the map unchanged, so no listener is
  // added twice.
  apply_common_logic(system, 1000ms);
  EXPECT_EQ(listeners_and_marks(), applied());
  // The stray domain is read as a Unit only to look at its aggregate state variable.
  Unit stray(item(F + "Stray"));
  EXPECT_FALSE(stray.get_aggregate_alarm_state().has_on_changed(AGGREGATE));
}

TEST_F(CommonLogicTest, WithdrawLeavesOnlyTheAlarmMonitorsAndTheHistoryKinds) {
  apply_common_logic(system, 0ms);
  withdraw_common_logic(system);
  std::map<std::string, std::string> expected;
  for (const auto& [path, value] : applied()) {
    // After withdrawal only the history kinds and the PV monitor listeners are expected to remain;
    // every other listener is gone.
    if (value == SUGGESTED || value == names({MONITOR})) {
      expected[path] = value;
    }
  }
  EXPECT_EQ(listeners_and_marks(), expected);
  // The monitors still derive their states; nothing carries them further.
  function("Temperature").set_pv(46.0);
  EXPECT_EQ(monitor_state("Temperature"), ALARM_STATE::AlarmHigh);
  EXPECT_EQ(aggregate_of("Temperature"), AGGREGATE_ALARM_STATE::Idle);

  // Withdrawing single functions: the two that device services use.
  apply_common_logic(system, 0ms);
  ControlFunction<double> humidity = function("Humidity");
  // Both single withdrawals are expected to return true when the logic was present.
  EXPECT_TRUE(withdraw_controlled_function_alarm_monitor_logic(humidity));
  EXPECT_FALSE(humidity.get_pv().has_on_changed(MONITOR));
  Function stirrer = function<Function>("Stirrer");
  EXPECT_TRUE(withdraw_aggregate_alarm_state_logic(stirrer));
  // Withdrawing from Stirrer removes the listener it had put on its sub-function Motor's aggregate
  // state.
  EXPECT_FALSE(function("Stirrer").get_functions()->get_function("Motor").get_aggregate_alarm_state()->has_on_changed(
      AGGREGATE));
}

TEST_F(CommonLogicTest, MonitorStatesReachTheFunctionAndTheUnit) {
  apply_common_logic(system, 0ms);
  struct Step {
    std::string function;
    double pv;
    ALARM_STATE state;
    AGGREGATE_ALARM_STATE aggregate;
    AGGREGATE_ALARM_STATE unit;
  };
  // Each step writes a PV and checks the monitor, the function's aggregate and the unit's
  // aggregate. The unit takes the worst of its functions: after Temperature falls to 35,
  // Humidity's WarnHigh still leaves the unit at Warn.
  const std::vector<Step> steps = {
      {"Temperature", 42, ALARM_STATE::WarnHigh, AGGREGATE_ALARM_STATE::Warn, AGGREGATE_ALARM_STATE::Warn},
      {"Temperature", 46, ALARM_STATE::AlarmHigh, AGGREGATE_ALARM_STATE::Alarm, AGGREGATE_ALARM_STATE::Alarm},
      {"Humidity", 85, ALARM_STATE::WarnHigh, AGGREGATE_ALARM_STATE::Warn, AGGREGATE_ALARM_STATE::Alarm},
      {"Temperature", 35, ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Warn},
      {"Humidity", 85, ALARM_STATE::AlarmHigh, AGGREGATE_ALARM_STATE::Alarm, AGGREGATE_ALARM_STATE::Alarm},
      {"Humidity", 70, ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Idle, AGGREGATE_ALARM_STATE::Idle},
      {"Temperature", 24, ALARM_STATE::AlarmLow, AGGREGATE_ALARM_STATE::Alarm, AGGREGATE_ALARM_STATE::Alarm},
  };
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE(index);
    function(step.function).set_pv(step.pv);
    EXPECT_EQ(monitor_state(step.function), step.state);
    EXPECT_EQ(aggregate_of(step.function), step.aggregate);
    EXPECT_EQ(unit_aggregate(), step.unit);
  }

  // A disabled function no longer counts at the next recomputation.
  function("Humidity").set_pv(85.0);
  function<Function>("Temperature").set_enabled(false);
  function("Humidity").set_pv(70.0);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Idle);

  // Two levels: a sub-function's monitor through its parent function to the unit.
  ControlFunction<double> motor(item(F + "Stirrer/Functions/Motor"));
  // 55 lies between Motor's warn high of 50 and alarm high of 60, so Warn passes through Stirrer
  // to the unit; 61 gives Alarm.
  motor.set_pv(55.0);
  EXPECT_EQ(aggregate_of("Stirrer"), AGGREGATE_ALARM_STATE::Warn);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Warn);
  motor.set_pv(61.0);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Alarm);

  // The lid's monitor, written by the device service.
  motor.set_pv(10.0);
  LidDoorFunction door(item(F + "Door"));
  // The door's state is written directly, with no PV, and the state listener alone carries Alarm
  // to the door and the unit.
  door.get_alarms().get_alarm_monitor("Opened").set_alarm_state(ALARM_STATE::AlarmHigh);
  EXPECT_EQ(aggregate_of("Door"), AGGREGATE_ALARM_STATE::Alarm);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Alarm);
}

TEST_F(CommonLogicTest, SettleTimeAndCountAreHandedOn) {
  apply_common_logic(system, 1000ms);
  ControlFunction<double> temperature = function("Temperature");
  // With a 1000 ms settle time, the first write at 0 leaves the monitor Idle; the same value
  // written again once 1000 ms have passed switches it to AlarmHigh.
  clock.at(0);
  temperature.set_pv(46.0);
  EXPECT_EQ(monitor_state("Temperature"), ALARM_STATE::Idle);
  clock.at(1000);
  temperature.set_pv(46.0);
  EXPECT_EQ(monitor_state("Temperature"), ALARM_STATE::AlarmHigh);

  // The modes are gated by the unit's state.
  ControlFunction<double> rpm(item(F + "Speed/Modes/RPM"));
  // Each set point 0 to 11 is written at t and again at t + 1000, so it holds for the settle time.
  // Twelve values are recorded, and the list keeps the newest ten first, from 11 down to 2.
  for (int index = 0; index < 12; ++index) {
    clock.at(2000 + 2000 * index);
    rpm.set_sp(index);
    clock.at(3000 + 2000 * index);
    rpm.set_sp(index);
  }
  const Doubles expected = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(rpm.get_sps_recently_used()->get(), expected);
  // Once the unit is AutomaticallyRunning, a settled set point of 50 is not added, and the list
  // stays as before.
  unit->set_unit_state(UNIT_STATE::AutomaticallyRunning);
  clock.at(40000);
  rpm.set_sp(50.0);
  clock.at(50000);
  rpm.set_sp(50.0);
  EXPECT_EQ(rpm.get_sps_recently_used()->get(), expected);
}

TEST_F(CommonLogicTest, FunctionAddedLaterIsFollowedUpToTheUnit) {
  apply_common_logic(system, 0ms);
  ControlFunction<double> late = functions->put_typed_function("Late", make_control("Late", 40.0, 45.0));
  // Applying to one unit and one function wires the late function exactly as the full walk would,
  // including the unit following its aggregate state.
  apply_common_logic(*unit, late, 0ms);
  late.set_pv(46.0);
  EXPECT_EQ(aggregate_of("Late"), AGGREGATE_ALARM_STATE::Alarm);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Alarm);
  EXPECT_EQ(late.get_pv().get_history_kind(), symbol_list::HISTORY_KIND::historySuggested);
  EXPECT_TRUE(late.get_sp()->has_on_changed(RECENTLY_USED));
  // Applied again, it adds nothing.
  apply_common_logic(*unit, late, 0ms);
  std::map<std::string, std::string> now = listeners_and_marks();
  EXPECT_EQ(now[F + "Late/PV"], names({MONITOR}));
  EXPECT_EQ(now[F + "Late/AggregateAlarmState"], names({AGGREGATE}));
}

TEST_F(CommonLogicTest, RecreatedChildrenNeverMakeALaterWriteThrow) {
  ControlFunction<double> temperature = function("Temperature");
  temperature.set_state(STATE::On);
  apply_common_logic(system, 0ms);
  AlarmMonitor<double> monitor = temperature.get_alarm_monitor().get_or_create();

  // A limit removed and created anew counts with its new value.
  monitor.set_alarm_high(std::nullopt);
  EXPECT_NO_THROW(temperature.set_pv(46.0));
  EXPECT_EQ(monitor_state("Temperature"), ALARM_STATE::WarnHigh);
  monitor.set_alarm_high(45.0);
  EXPECT_NO_THROW(temperature.set_pv(46.0));
  EXPECT_EQ(monitor_state("Temperature"), ALARM_STATE::AlarmHigh);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Alarm);

  // The function's aggregate state: written again once it is back; the unit follows it after the
  // next apply, which adds the listener the old variable took with it.
  temperature.set_aggregate_alarm_state(std::nullopt);
  EXPECT_NO_THROW(temperature.set_pv(35.0));
  temperature.set_aggregate_alarm_state(AGGREGATE_ALARM_STATE::Idle);
  EXPECT_NO_THROW(temperature.set_pv(46.0));
  EXPECT_EQ(aggregate_of("Temperature"), AGGREGATE_ALARM_STATE::Alarm);
  apply_common_logic(system, 0ms);
  temperature.set_pv(35.0);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Idle);
  temperature.set_pv(46.0);
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Alarm);

  // The function's state.
  temperature.set_state(std::nullopt);
  // With no state, 38 is recorded; while the state is Off, 39 is not; after switching to On, 39 is
  // recorded ahead of 38.
  EXPECT_NO_THROW(temperature.set_sp(38.0));
  temperature.set_state(STATE::Off);
  EXPECT_NO_THROW(temperature.set_sp(39.0));
  EXPECT_EQ(temperature.get_sps_recently_used()->get(), (Doubles{38.0}));
  temperature.set_state(STATE::On);
  temperature.set_sp(39.0);
  EXPECT_EQ(temperature.get_sps_recently_used()->get(), (Doubles{39.0, 38.0}));

  // Whole functions removed: their listeners go with them.
  functions->remove_function("Humidity");
  EXPECT_NO_THROW(temperature.set_pv(35.0));
  EXPECT_EQ(unit_aggregate(), AGGREGATE_ALARM_STATE::Idle);
}

TEST_F(CommonLogicTest, FailuresStopTheWalkAndKeepWhatWasInstalled) {
  TimerFunction broken(functions->put_function("Zz", TimerFunction("Zz")).get_domain());
  // Removing SP leaves the timer without a variable the walk needs, so the walk throws
  // PathNotFoundException.
  broken->remove_variable(TimerFunction::PATH_SP);
  EXPECT_THROW(apply_common_logic(system, 0ms), PathNotFoundException);
  // Listeners installed before the failure stay in place; nothing is rolled back.
  EXPECT_TRUE(function("Temperature").get_pv().has_on_changed(MONITOR));
}

// A system without units, a bare device and a unit without functions must all accept apply and
// withdraw, and end up with no listener at all.
TEST(CommonLogicEmptyTest, ModelsWithoutUnitsFunctionsOrDevicesAreNoError) {
  System system("sys", "inc", "gw", "0001");
  EXPECT_NO_THROW(apply_common_logic(system, 1000ms));
  EXPECT_NO_THROW(withdraw_common_logic(system));
  Unit unit = system.get_units().get_or_create().put_unit("Unit1", Unit("Unit1", "gw", "unit1"));
  Device device("Device1", "gw", "device1");
  apply_common_logic(device, 1000ms);
  withdraw_common_logic(device);
  apply_common_logic(system, 1000ms);
  const json document = test::document_of(system.get_domain(), PROPERTIES::ON_CHANGED_NAMES);
  for (const auto& [path, entry] : document.items()) {
    EXPECT_TRUE(!entry.contains("onChangedNames") || entry["onChangedNames"].empty()) << path;
  }
  withdraw_common_logic(unit);
}

} // namespace
} // namespace kx::information_model::logic
