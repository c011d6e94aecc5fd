/*
 * Checks where the common event registration puts its listeners on the sample model, and how it
 * behaves when it runs again, is withdrawn, meets missing parts or is applied to single functions
 * and variables. Each test takes a snapshot of every listener kind on every variable and compares
 * it with the map built by hand from the sample model. Timing tests rewrite values through the
 * helpers and then read what the recording store received. Each fixture has its own model and
 * store, and every registration goes through a System view built from that model.
 */
#include "kx/information_model/event/generation/common_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/event/generation/alarm_configuration.hpp"
#include "kx/information_model/event/generation/event_generation.hpp"
#include "kx/information_model/event/generation/function_state.hpp"
#include "kx/information_model/event/generation/sp.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/logic/aggregate_alarm_state_logic.hpp"
#include "kx/information_model/logic/alarm_state_to_aggregate_alarm_state_logic.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::System;
using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::Unit;
using symbol_list::ALARM_STATE;
using symbol_list::STATE;
using test::hold;
using test::RecordingEventDAO;
using test::reported;
using test::write;

// The listener kinds that the registration can add; the snapshot looks only at these names, so
// other listeners on the same variables, such as the logic ones, are not counted.
const std::vector<std::string> NAMES = {
    ON_FUNCTION_ENABLED_CHANGED, ON_FUNCTION_STATE_CHANGED,       ON_SP_CHANGED,
    ON_ALARM_BOUND_CHANGED,      ON_ALARM_ENABLED_CHANGED,        ON_ALARM_STATE_CHANGED,
    ON_ACTIVE_PROGRAM_STATE_CHANGED, ON_LID_DOOR_STATE_CHANGED,   ON_LOCATION_CHANGED,
    ON_MULTI_MODAL_MODE_CHANGED, ON_NAME_CHANGED};

/// The event listener names of every variable of the model that carries one, by path.
std::map<std::string, std::set<std::string>> listeners_of(Domain& root) {
  // Keyed by path string; a variable that carries none of the names gets no entry, so an empty map
  // means no event listener is left anywhere.
  std::map<std::string, std::set<std::string>> result;
  for (Variable* variable : test::variables_of(root)) {
    for (const std::string& name : NAMES) {
      // Each name is checked on its own, so a variable that carries several kinds gets all of them
      // in its set.
      if (variable->has_on_changed(name)) {
        result[variable->get_path().as_string()].insert(name);
      }
    }
  }
  return result;
}

/// Where the common registration puts its listeners on the sample model.
std::map<std::string, std::set<std::string>> expected_on_sample_model() {
  // Timer has no Enabled entry and no alarm monitor here, and Lid/State gets the lid/door kind
  // instead of the function state kind, so each function gets only the kinds its parts carry.
  const std::string f = "/Units/U1/Functions/";
  std::map<std::string, std::set<std::string>> expected = {
      {f + "Temp/Enabled", {ON_FUNCTION_ENABLED_CHANGED}},
      {f + "Temp/State", {ON_FUNCTION_STATE_CHANGED}},
      {f + "Temp/SP", {ON_SP_CHANGED}},
      {f + "Temp/AlarmMonitor/Enabled", {ON_ALARM_ENABLED_CHANGED}},
      {f + "Temp/AlarmMonitor/State", {ON_ALARM_STATE_CHANGED}},
      {f + "Temp/AlarmMonitor/AlarmLow", {ON_ALARM_BOUND_CHANGED}},
      {f + "Temp/AlarmMonitor/WarnLow", {ON_ALARM_BOUND_CHANGED}},
      {f + "Temp/AlarmMonitor/WarnHigh", {ON_ALARM_BOUND_CHANGED}},
      {f + "Temp/AlarmMonitor/AlarmHigh", {ON_ALARM_BOUND_CHANGED}},
      {f + "Timer/State", {ON_FUNCTION_STATE_CHANGED}},
      {f + "Timer/SP", {ON_SP_CHANGED}},
      {f + "Lid/Enabled", {ON_FUNCTION_ENABLED_CHANGED}},
      {f + "Lid/State", {ON_LID_DOOR_STATE_CHANGED}},
      {f + "Lid/Alarms/Open/Enabled", {ON_ALARM_ENABLED_CHANGED}},
      {f + "Lid/Alarms/Open/State", {ON_ALARM_STATE_CHANGED}},
      {f + "Lid/Alarms/Open/AlarmHigh", {ON_ALARM_BOUND_CHANGED}},
      {f + "Mix/Mode", {ON_MULTI_MODAL_MODE_CHANGED}},
      {f + "Mix/Modes/Heat/SP", {ON_SP_CHANGED}},
      {f + "Mix/Modes/Cool/SP", {ON_SP_CHANGED}},
      {"/Devices/D1/Name", {ON_NAME_CHANGED}},
  };
  // Each of the eleven physical location fields of D1 gets the location kind.
  for (const char* field :
       {"C", "ST", "L", "PostalCode", "Street1", "Street2", "O", "Site", "Building", "Room", "Position"}) {
    expected["/Devices/D1/Location/PhysicalLocation/" + std::string(field)] = {ON_LOCATION_CHANGED};
  }
  return expected;
}

class CommonEventsTest : public ::testing::Test {
protected:
  // Built fresh from the current tree on every call, so units and devices added by a test after an
  // earlier run are seen.
  System system() { return System(m.root()); }
  void raise(std::chrono::milliseconds settle) {
    // raise_common_events takes the System by non-const reference, so it needs a named local here
    // and cannot take the temporary.
    System viewed = system();
    raise_common_events(dao, viewed, settle);
  }

  test::SampleModel m;
  RecordingEventDAO dao;
};

TEST_F(CommonEventsTest, ListenersWhereTheKindsBelong) {
  raise(5000ms);
  EXPECT_EQ(listeners_of(m.root()), expected_on_sample_model());
  // Lid/State carries only the lid/door kind, not the general function state kind as well.
  EXPECT_FALSE(m.at("Lid/State").has_on_changed(ON_FUNCTION_STATE_CHANGED));
  EXPECT_TRUE(dao.events.empty()) << "registration raises nothing";
  // A second run adds nothing.
  raise(5000ms);
  EXPECT_EQ(listeners_of(m.root()), expected_on_sample_model());
}

TEST_F(CommonEventsTest, WithdrawalRemovesEveryEventListenerAndKeepsTheLogic) {
  Unit unit = m.unit();
  // Sets the aggregate alarm state before the logic is applied, then adds the active program so
  // its State variable exists for the registration.
  m.function("Temp").set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Idle);
  ASSERT_TRUE(logic::apply_aggregate_alarm_state_logic(unit));
  ASSERT_TRUE(logic::apply_alarm_state_to_aggregate_alarm_state_logic(ControlFunction<Value>(
      m.function("Temp").get_domain())));
  unit.get_programming().get_or_create();
  raise(1000ms);
  EXPECT_TRUE(m.variable("Units/U1/Programming/ActiveProgram/State").has_on_changed(ON_ACTIVE_PROGRAM_STATE_CHANGED));
  System viewed = system();
  withdraw_common_events(viewed);
  // Empty even though the active program listener was there before, so withdrawal covers that kind
  // as well.
  EXPECT_TRUE(listeners_of(m.root()).empty());
  // The logic listeners use their own names, which are not in NAMES, and they survive the
  // withdrawal.
  EXPECT_TRUE(m.at("Temp/AlarmMonitor/State").has_on_changed("_AlarmStateChangedLogic"));
  EXPECT_TRUE(m.at("Temp/AggregateAlarmState").has_on_changed("_AggregateAlarmStateChangedLogic"));
}

TEST_F(CommonEventsTest, SecondRunKeepsFilterStateAndAddsNewUnits) {
  raise(50ms);
  Variable& sp = m.at("Temp/SP");
  // At a 50 ms settle time, the hold makes 30 the settled baseline of the first SP listener.
  hold(sp, Value(30.0), 50ms);
  // A unit added later, then the registration run again, as a service does when its units change.
  pattern::unit::Units units = *system().get_units();
  Unit second = units.put_unit("U2", Unit("U2", "kxdemo", "U2-0001"));
  second.set_unit_state(symbol_list::UNIT_STATE::Idle);
  ControlFunction<double> speed =
      second.get_functions().get_or_create().put_typed_function("Speed", ControlFunction<double>("Speed"));
  speed.set_sp(100.0);
  raise(50ms);
  EXPECT_TRUE(m.variable("Units/U2/Functions/Speed/SP").has_on_changed(ON_SP_CHANGED));
  std::map<std::string, std::set<std::string>> expected = expected_on_sample_model();
  expected["/Units/U2/Functions/Speed/SP"] = {ON_SP_CHANGED};
  EXPECT_EQ(listeners_of(m.root()), expected);
  // The first listener kept its baseline: the next settled value is reported.
  ASSERT_TRUE(reported(dao, sp, Value(37.0)));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature set-point changed from 30 degC to 37 degC."});
}

TEST_F(CommonEventsTest, FunctionKindsSettleForOneSecondTheOthersForTheGivenTime) {
  // A given time well above the function kinds' 1000 ms and above the bound they are held to.
  raise(3000ms);
  Variable& enabled = m.at("Temp/Enabled");
  Variable& state = m.at("Temp/State");
  Variable& sp = m.at("Temp/SP");
  auto pass = [&](bool on, STATE s, double set_point) {
    write(enabled, Value(on));
    write(state, Value(SymbolInfo(s)));
    write(sp, Value(set_point));
  };
  // A little over 3000 ms, so all three variables settle on their baselines, SP included; none of
  // these is a change, so the store stays empty.
  test::rewrite_for([&] { pass(true, STATE::On, 30.0); }, 3050ms);
  ASSERT_TRUE(dao.events.empty());
  const auto changed = std::chrono::steady_clock::now();
  std::map<std::string, std::chrono::steady_clock::duration> seen;
  test::rewrite_until(
      [&] {
        pass(false, STATE::Error, 37.0);
        for (const Event& event : dao.events) {
          // emplace keeps the first time each type id appears, so later writes do not move that
          // time.
          seen.emplace(event.type_id, std::chrono::steady_clock::now() - changed);
        }
      },
      [&] { return seen.size() == 3; }, 8s);
  ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(dao.messages());
  // The two function events come between 1000 and 3000 ms after the change, and the set-point
  // event comes no earlier than 3000 ms.
  EXPECT_GE(seen["1111000.81"], 1000ms);
  EXPECT_LT(seen["1111000.81"], 3000ms);
  EXPECT_GE(seen["1111000.77"], 1000ms);
  EXPECT_LT(seen["1111000.77"], 3000ms);
  EXPECT_GE(seen["1111000.8"], 3000ms);
  EXPECT_EQ(dao.events.back().message, "Temperature set-point changed from 30 degC to 37 degC.");
  // The event is stamped with the last write's timestamp minus the settle time.
  EXPECT_EQ(dao.events.back().timestamp, sp.get_timestamp() - 3000ms);
}

TEST_F(CommonEventsTest, MissingPartsAreSkippedAndAMissingLocationStopsTheWalk) {
  // A child of Units that is no unit is skipped; the unit after it is still registered.
  m.root().put_domain("Units/A0", Domain(pattern_type::ANY, "", std::nullopt), 0);
  // A device without Location stops the walk; what came before stays registered.
  pattern::component::Devices devices = *system().get_devices();
  devices.put_device("D2", pattern::component::Device("D2", "kxdemo", "D2-0001"), 1);
  // D2 is put after D1 and then loses Location, so the walk throws once it reaches D2.
  m.root().remove_domain("Devices/D2/Location");
  System viewed = system();
  EXPECT_THROW(raise_common_events(dao, viewed, 1000ms), PathNotFoundException);
  // Everything done before the throw stays, and A0 gets nothing, so the map is still the sample
  // one.
  EXPECT_EQ(listeners_of(m.root()), expected_on_sample_model());

  // A system without Units and Devices registers nothing and raises no error.
  test::SampleModel bare;
  bare.root().remove_domain("Units");
  bare.root().remove_domain("Devices");
  System bare_system(bare.root());
  // With both Units and Devices missing, neither the run nor the withdrawal throws.
  raise_common_events(dao, bare_system, 1000ms);
  withdraw_common_events(bare_system);
  EXPECT_TRUE(listeners_of(bare.root()).empty());
}

// A function added to a running model: registered on its own, then its limit and set-point
// listeners withdrawn, as the mixer service does.
TEST_F(CommonEventsTest, FunctionAddedLaterThenLimitsAndSetPointWithdrawn) {
  raise(1000ms);
  Unit unit = m.unit();
  ControlFunction<double> added =
      unit.get_functions()->put_typed_function("Speed", ControlFunction<double>("Speed"));
  added.set_enabled(true);
  added.set_state(STATE::Off);
  added.set_sp(100.0);
  AlarmMonitor<double> monitor = added.get_alarm_monitor().get_or_create();
  monitor.set_alarm_low(10.0);
  monitor.set_alarm_high(200.0);
  ControlFunction<Value> control(added.get_domain());
  // The per-function overload registers only the new function, with its unit, and leaves the rest
  // of the model as it is.
  raise_common_events(dao, unit, control, 1000ms);
  // Both return true because the listeners exist; this removes AlarmLow, AlarmHigh and SP, while
  // Enabled, State and the monitor's Enabled and State keep theirs.
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(control));
  EXPECT_TRUE(withdraw_event_on_sp_changed(control));
  std::map<std::string, std::set<std::string>> expected = expected_on_sample_model();
  const std::string speed = "/Units/U1/Functions/Speed/";
  expected[speed + "Enabled"] = {ON_FUNCTION_ENABLED_CHANGED};
  expected[speed + "State"] = {ON_FUNCTION_STATE_CHANGED};
  expected[speed + "AlarmMonitor/Enabled"] = {ON_ALARM_ENABLED_CHANGED};
  expected[speed + "AlarmMonitor/State"] = {ON_ALARM_STATE_CHANGED};
  EXPECT_EQ(listeners_of(m.root()), expected);
}

// Single listeners withdrawn after the common registration, as device programs do.
TEST_F(CommonEventsTest, SingleListenersWithdrawnAfterTheRegistration) {
  raise(1000ms);
  Function temp = m.function("Temp");
  EXPECT_TRUE(withdraw_event_on_function_state_changed(temp));
  // The monitor is typed over Value, so its WarnLow and WarnHigh can be passed to the Var overload
  // one at a time.
  AlarmMonitor<Value> monitor(m.function("Temp").get_domain().get_domain("AlarmMonitor"));
  Var<Value> warn_low = *monitor.get_warn_low();
  Var<Value> warn_high = *monitor.get_warn_high();
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(warn_low));
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(warn_high));
  std::map<std::string, std::set<std::string>> expected = expected_on_sample_model();
  expected.erase("/Units/U1/Functions/Temp/State");
  expected.erase("/Units/U1/Functions/Temp/AlarmMonitor/WarnLow");
  expected.erase("/Units/U1/Functions/Temp/AlarmMonitor/WarnHigh");
  EXPECT_EQ(listeners_of(m.root()), expected);
  // The lid/door function goes through its own variant alternative.
  pattern::unit::LidDoorFunction lid(m.function("Lid").get_domain());
  EXPECT_TRUE(withdraw_event_on_alarm_limit_changed(lid));
  EXPECT_FALSE(m.at("Lid/Alarms/Open/AlarmHigh").has_on_changed(ON_ALARM_BOUND_CHANGED));
}

} // namespace
} // namespace kx::information_model::event::generation
