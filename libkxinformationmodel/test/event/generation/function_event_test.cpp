/*
 * Checks the function enabled and state events: both listeners are registered in SetUp with a 50
 * ms settle time, values are written the way a device loop writes them, and the tests read what
 * the recording store got. A held value becomes the baseline, and only a settled change from it is
 * reported, as a message, type id, priority, context and timestamp. The state events also depend
 * on the unit state, while the enabled events do not, and the last test checks the return values
 * of registration and withdrawal.
 */
#include "kx/information_model/event/generation/function_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::unit::Function;
using pattern::unit::Unit;
using symbol_list::PRIORITY;
using symbol_list::STATE;
using symbol_list::UNIT_STATE;
using test::hold;
using test::RecordingEventDAO;
using test::reported;
using test::write;

// The hold helper rewrites for 2 × 50 + 20 = 120 ms, longer than one settle time.
constexpr std::chrono::milliseconds SETTLE = 50ms;

class FunctionEventTest : public ::testing::Test {
protected:
  void SetUp() override {
    Function temp = m.function("Temp");
    Unit unit = m.unit();
    // ASSERT_TRUE in SetUp: the first registration of each listener returns true.
    ASSERT_TRUE(raise_event_on_function_enabled_changed(dao, temp, SETTLE));
    ASSERT_TRUE(raise_event_on_function_state_changed(dao, unit, temp, SETTLE));
  }
  Value state(STATE s) { return Value(SymbolInfo(s)); }

  test::SampleModel m;
  RecordingEventDAO dao;
  // These references are set up from m after m is built, so m has to stay declared before them.
  Variable& enabled = m.at("Temp/Enabled");
  Variable& state_variable = m.at("Temp/State");
  Variable& unit_state = m.variable("Units/U1/UnitState");
};

TEST_F(FunctionEventTest, EnabledSwitchReportsSettledChanges) {
  // Holding true, the value the model already has, only sets the baseline; nothing is reported.
  hold(enabled, Value(true), SETTLE);
  EXPECT_TRUE(dao.events.empty()) << "baseline";
  ASSERT_TRUE(reported(dao, enabled, Value(false)));
  EXPECT_EQ(dao.events.back().message, "Temperature function disabled.");
  EXPECT_EQ(dao.events.back().type_id, "1111000.81");
  EXPECT_EQ(dao.events.back().priority, PRIORITY::Info);
  EXPECT_EQ(dao.events.back().subclass, "value-changed");
  EXPECT_EQ(dao.events.back().get_context(), m.function("Temp").get_domain().get_absolute_path());
  // The timestamp is the last write's timestamp minus SETTLE.
  EXPECT_EQ(dao.events.back().timestamp, enabled.get_timestamp() - SETTLE);
  ASSERT_TRUE(reported(dao, enabled, Value(true)));
  EXPECT_EQ(dao.events.back().message, "Temperature function enabled.");
  EXPECT_EQ(dao.events.back().type_id, "1111000.80");
  // Off and back on within the settle time: nothing.
  write(enabled, Value(false));
  hold(enabled, Value(true), SETTLE);
  EXPECT_EQ(dao.events.size(), 2u);
}

TEST_F(FunctionEventTest, StatesMapToTheirEvents) {
  // After On becomes the baseline, each case differs from the one before it, so every case gives
  // exactly one event, four in all.
  hold(state_variable, state(STATE::On), SETTLE);
  const struct {
    STATE state;
    std::string message;
    std::string type_id;
  } cases[] = {
      {STATE::Error, "Temperature function error.", "1111000.77"},
      {STATE::On, "Temperature function turned on.", "1111000.75"},
      {STATE::Off, "Temperature function turned off.", "1111000.76"},
      {STATE::Error, "Temperature function error.", "1111000.77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(reported(dao, state_variable, state(c.state)));
    EXPECT_EQ(dao.events.back().message, c.message);
    EXPECT_EQ(dao.events.back().type_id, c.type_id);
    EXPECT_EQ(dao.events.back().priority, PRIORITY::Info);
    EXPECT_EQ(dao.events.back().timestamp, state_variable.get_timestamp() - SETTLE);
  }
  EXPECT_EQ(dao.events.size(), 4u);
}

TEST_F(FunctionEventTest, AutomaticRunHoldsStateChanges) {
  hold(state_variable, state(STATE::Off), SETTLE);
  // While the unit runs automatically, settled state changes are held back; enabled changes are
  // not.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::AutomaticallyRunning)));
  hold(state_variable, state(STATE::On), SETTLE);
  EXPECT_TRUE(dao.events.empty());
  // Still on after the run: reported once it has settled again.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::Idle)));
  // After the run ends, the state that still differs from the last reported one is reported once
  // it settles.
  ASSERT_TRUE(reported(dao, state_variable, state(STATE::On)));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Temperature function turned on."});
  // Back to the reported state during a run: nothing afterwards.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::AutomaticallyRunning)));
  // Error during the run, then On again, which matches the last reported state, so nothing is
  // reported after the run.
  hold(state_variable, state(STATE::Error), SETTLE);
  write(state_variable, state(STATE::On));
  write(unit_state, Value(SymbolInfo(UNIT_STATE::Idle)));
  hold(state_variable, state(STATE::On), SETTLE);
  EXPECT_EQ(dao.events.size(), 1u);
  // The enabled switch has no gate.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::AutomaticallyRunning)));
  hold(enabled, Value(true), SETTLE);
  EXPECT_TRUE(reported(dao, enabled, Value(false)));
}

TEST_F(FunctionEventTest, RegistrationResults) {
  Function temp = m.function("Temp");
  Unit unit = m.unit();
  hold(state_variable, state(STATE::On), SETTLE);
  // A second registration returns false and does not replace the existing listener, so the 0 ms
  // settle time given here has no effect.
  EXPECT_FALSE(raise_event_on_function_enabled_changed(dao, temp, 0ms));
  EXPECT_FALSE(raise_event_on_function_state_changed(dao, unit, temp, 0ms));
  // The first listener stays, with its baseline and its settle time.
  write(state_variable, state(STATE::Error));
  EXPECT_TRUE(dao.events.empty());

  // The mode "Heat" has neither "Enabled" nor "State".
  Function heat = m.function("Mix/Modes/Heat");
  EXPECT_FALSE(raise_event_on_function_enabled_changed(dao, heat, 0ms));
  EXPECT_FALSE(raise_event_on_function_state_changed(dao, unit, heat, 0ms));
  EXPECT_FALSE(withdraw_event_on_function_enabled_changed(heat));
  EXPECT_FALSE(withdraw_event_on_function_state_changed(heat));

  EXPECT_TRUE(withdraw_event_on_function_enabled_changed(temp));
  EXPECT_TRUE(withdraw_event_on_function_state_changed(temp));
  // After a withdrawal, a second withdrawal returns false.
  EXPECT_FALSE(withdraw_event_on_function_state_changed(temp));
  EXPECT_FALSE(enabled.has_on_changed("_OnFunctionEnabledChangedEvent"));
  EXPECT_FALSE(state_variable.has_on_changed("_OnFunctionStateChangedEvent"));

  m.unit().get_domain().remove_variable("UnitState");
  // Throws when the unit has no UnitState, and leaves no state listener on the variable.
  EXPECT_THROW(raise_event_on_function_state_changed(dao, unit, temp, 0ms), PathNotFoundException);
  EXPECT_FALSE(state_variable.has_on_changed("_OnFunctionStateChangedEvent"));
}

} // namespace
} // namespace kx::information_model::event::generation
