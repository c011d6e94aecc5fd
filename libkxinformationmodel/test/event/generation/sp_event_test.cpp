/*
 * Checks the event that reports a function's set point once the new value has held for the settle
 * time. The message gives the old and new values with their units, and the event is dated back by
 * the settle time. The helper raise() registers a listener for one function of the sample unit
 * with a 50 ms settle time. The tests cover holding back during an automatic run, modes of a
 * multi-modal function, where only the current mode reports, and a Modes domain under a plain
 * control function. They also check registration results on functions with and without an SP and
 * on a unit missing UnitState.
 */
#include "kx/information_model/event/generation/sp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::unit::Function;
using pattern::unit::Unit;
using symbol_list::PRIORITY;
using symbol_list::UNIT_STATE;
using test::hold;
using test::RecordingEventDAO;
using test::reported;
using test::write;

constexpr std::chrono::milliseconds SETTLE = 50ms;

class SpEventTest : public ::testing::Test {
protected:
  // ASSERT_TRUE in a void helper ends only this helper when it fails, not the calling test.
  void raise(const std::string& function) {
    Function viewed = m.function(function);
    Unit unit = m.unit();
    ASSERT_TRUE(raise_event_on_sp_changed(dao, unit, viewed, SETTLE));
  }

  test::SampleModel m;
  RecordingEventDAO dao;
  Variable& unit_state = m.variable("Units/U1/UnitState");
};

TEST_F(SpEventTest, SettledSetPointNamesOldAndNew) {
  raise("Temp");
  Variable& sp = m.at("Temp/SP");
  // 30 is the baseline; only a later settled value differs from it and is reported.
  hold(sp, Value(30.0), SETTLE);
  EXPECT_TRUE(dao.events.empty()) << "baseline";
  ASSERT_TRUE(reported(dao, sp, Value(37.0)));
  ASSERT_EQ(dao.events.size(), 1u);
  const Event& event = dao.events[0];
  EXPECT_EQ(event.message, "Temperature set-point changed from 30 degC to 37 degC.");
  EXPECT_EQ(event.type_id, "1111000.8");
  EXPECT_EQ(event.priority, PRIORITY::Notice);
  EXPECT_EQ(event.subclass, "value-changed");
  EXPECT_EQ(event.get_context(), m.function("Temp").get_domain().get_absolute_path());
  // Dated back by the settle time, to the first write of 37.
  EXPECT_EQ(event.timestamp, sp.get_timestamp() - SETTLE);

  // A short excursion back to the reported value raises nothing.
  write(sp, Value(39.0));
  // 39 never settles, and 37 matches the last reported value, so no second event is raised.
  hold(sp, Value(37.0), SETTLE);
  EXPECT_EQ(dao.events.size(), 1u);

  // A timer's duration set point.
  raise("Timer");
  Variable& timer = m.at("Timer/SP");
  // Durations count milliseconds: 600000 ms shows as "10:00 min" and 90000 ms as "1:30 min".
  hold(timer, Value(Duration(600000)), SETTLE);
  ASSERT_TRUE(reported(dao, timer, Value(Duration(90000))));
  EXPECT_EQ(dao.events.back().message, "Timer set-point changed from 10:00 min to 1:30 min.");
}

TEST_F(SpEventTest, AutomaticRunHoldsTheReport) {
  raise("Temp");
  Variable& sp = m.at("Temp/SP");
  hold(sp, Value(30.0), SETTLE);
  // The unit's automatic run holds the report of 38 even after it has settled.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::AutomaticallyRunning)));
  hold(sp, Value(38.0), SETTLE);
  EXPECT_TRUE(dao.events.empty());
  write(unit_state, Value(SymbolInfo(UNIT_STATE::Idle)));
  ASSERT_TRUE(reported(dao, sp, Value(38.0)));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature set-point changed from 30 degC to 38 degC."});
}

TEST_F(SpEventTest, OnlyTheCurrentModeReports) {
  // Both mode functions are registered, but the sample's Mode points to Heat.
  raise("Mix/Modes/Heat");
  raise("Mix/Modes/Cool");
  Variable& heat = m.at("Mix/Modes/Heat/SP");
  Variable& cool = m.at("Mix/Modes/Cool/SP");
  hold(cool, Value(20.0), SETTLE);
  hold(heat, Value(50.0), SETTLE);
  hold(cool, Value(25.0), SETTLE);
  EXPECT_TRUE(dao.events.empty()) << "Mode points to Heat";
  ASSERT_TRUE(reported(dao, heat, Value(55.0)));
  // The earlier Cool changes were taken as settled without an event, so only Heat's change
  // appears, with the mode's unit rpm.
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Heat set-point changed from 50 rpm to 55 rpm."});
  // The change of Cool was consumed; after switching, Cool reports its next change.
  m.root().get_variable("Units/U1/Functions/Mix/Mode").set_value(Value(Path("Modes/Cool")), CALLBACK_RESTRAIN::ALL,
                                                                 false);
  ASSERT_TRUE(reported(dao, cool, Value(22.0)));
  // The message reads "from 25", the value Cool last settled at while Heat was the current mode,
  // not the earlier 20.
  EXPECT_EQ(dao.events.back().message, "Cool set-point changed from 25 rpm to 22 rpm.");
}

TEST_F(SpEventTest, ModesOfAnotherOwnerReportLikeAnyFunction) {
  // A function below a domain named "Modes" whose owner is a control function, not multi-modal.
  pattern::unit::ControlFunction<double> temp(m.function("Temp").get_domain());
  // Creates a plain domain named Modes under the Temp control function, so the name alone does not
  // make it a set of modes.
  Domain& modes = temp.get_domain().put_domain("Modes", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  pattern::unit::ControlFunction<double> inner("Inner");
  // Inner is built standalone with an SP of 1.0 and no unit, which is why the message below shows
  // bare numbers.
  inner.set_sp(1.0);
  modes.put_domain("Inner", inner.get_domain(), std::nullopt);
  raise("Temp/Modes/Inner");
  Variable& sp = m.at("Temp/Modes/Inner/SP");
  hold(sp, Value(1.0), SETTLE);
  ASSERT_TRUE(reported(dao, sp, Value(2.0)));
  EXPECT_EQ(dao.events.back().message, "Inner set-point changed from 1 to 2.");
}

TEST_F(SpEventTest, RegistrationResults) {
  Function temp = m.function("Temp");
  Function lid = m.function("Lid");
  Unit unit = m.unit();
  // Lid has no SP, so registration returns false and nothing is registered.
  EXPECT_FALSE(raise_event_on_sp_changed(dao, unit, lid, SETTLE)) << "no SP";
  EXPECT_FALSE(withdraw_event_on_sp_changed(lid));
  raise("Temp");
  // A second registration on the same function returns false.
  EXPECT_FALSE(raise_event_on_sp_changed(dao, unit, temp, SETTLE));
  EXPECT_TRUE(withdraw_event_on_sp_changed(temp));
  EXPECT_FALSE(withdraw_event_on_sp_changed(temp));
  m.unit().get_domain().remove_variable("UnitState");
  // The SP is checked before the unit, so Lid still returns false rather than throwing.
  EXPECT_FALSE(raise_event_on_sp_changed(dao, unit, lid, SETTLE)) << "the unit is not looked at";
  EXPECT_THROW(raise_event_on_sp_changed(dao, unit, temp, SETTLE), PathNotFoundException);
  // The throwing registration left no listener on the SP.
  EXPECT_FALSE(m.at("Temp/SP").has_on_changed("_OnSpChangedEvent"));
}

} // namespace
} // namespace kx::information_model::event::generation
