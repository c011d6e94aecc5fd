/*
 * Checks the event that reports a change in a multi-modal control function's Mode path. A mode is
 * reported only after it has held for the settle time, and the event is dated back by that time.
 * It is held back while the unit runs automatically and released once the unit is idle. The
 * fixture registers one listener in SetUp with a 50 ms settle time. The tests drive Mode and
 * UnitState through the support helpers hold, write and reported.
 */
#include "kx/information_model/event/generation/multi_modal_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::unit::MultiModalControlFunction;
using pattern::unit::Unit;
using symbol_list::PRIORITY;
using symbol_list::UNIT_STATE;
using test::hold;
using test::RecordingEventDAO;
using test::reported;
using test::write;

// Kept short so that hold() can wait out the settle time quickly.
constexpr std::chrono::milliseconds SETTLE = 50ms;

class MultiModalModeEventTest : public ::testing::Test {
protected:
  void SetUp() override {
    MultiModalControlFunction mix = this->mix();
    Unit unit = m.unit();
    ASSERT_TRUE(raise_event_on_multi_modal_mode_changed(dao, unit, mix, SETTLE));
  }
  // Returns a new view each call, built over the "Mix" domain.
  MultiModalControlFunction mix() { return MultiModalControlFunction(m.function("Mix").get_domain()); }

  test::SampleModel m;
  RecordingEventDAO dao;
  Variable& mode = m.at("Mix/Mode");
  Variable& unit_state = m.variable("Units/U1/UnitState");
};

TEST_F(MultiModalModeEventTest, SettledModeIsReported) {
  // The first value to settle is only a baseline, so it raises no event.
  hold(mode, Value(Path("Modes/Heat")), SETTLE);
  EXPECT_TRUE(dao.events.empty()) << "baseline";
  ASSERT_TRUE(reported(dao, mode, Value(Path("Modes/Cool"))));
  ASSERT_EQ(dao.events.size(), 1u);
  EXPECT_EQ(dao.events[0].message, "Shaking function mode changed to Cool.");
  EXPECT_EQ(dao.events[0].type_id, "1111000.500");
  EXPECT_EQ(dao.events[0].priority, PRIORITY::Notice);
  EXPECT_EQ(dao.events[0].subclass, "value-changed");
  EXPECT_EQ(dao.events[0].get_context(), m.function("Mix").get_domain().get_absolute_path());
  // The event is dated back by the settle time, to when the new mode was first written.
  EXPECT_EQ(dao.events[0].timestamp, mode.get_timestamp() - SETTLE);
  // Away and back within the settle time: nothing.
  write(mode, Value(Path("Modes/Heat")));
  // Cool settles again and matches the last reported mode, so the brief Heat adds no event.
  hold(mode, Value(Path("Modes/Cool")), SETTLE);
  EXPECT_EQ(dao.events.size(), 1u);
  // A path without elements names the empty mode.
  ASSERT_TRUE(reported(dao, mode, Value(Path(""))));
  // The message shows the mode's last path element, and an empty path leaves that part of the text
  // empty.
  EXPECT_EQ(dao.events.back().message, "Shaking function mode changed to .");
}

TEST_F(MultiModalModeEventTest, AutomaticRunHoldsModeChanges) {
  hold(mode, Value(Path("Modes/Heat")), SETTLE);
  // While the unit is AutomaticallyRunning, no settled mode is reported.
  write(unit_state, Value(SymbolInfo(UNIT_STATE::AutomaticallyRunning)));
  hold(mode, Value(Path("Modes/Cool")), SETTLE);
  hold(mode, Value(Path("Modes/Heat")), SETTLE);
  hold(mode, Value(Path("Modes/Cool")), SETTLE);
  EXPECT_TRUE(dao.events.empty());
  write(unit_state, Value(SymbolInfo(UNIT_STATE::Idle)));
  // Going back to Idle reports only the mode in force at that point, one event for Cool, and none
  // for the changes in between.
  ASSERT_TRUE(reported(dao, mode, Value(Path("Modes/Cool"))));
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Shaking function mode changed to Cool."});
}

TEST_F(MultiModalModeEventTest, RegistrationResults) {
  MultiModalControlFunction mix = this->mix();
  Unit unit = m.unit();
  hold(mode, Value(Path("Modes/Heat")), SETTLE);
  // A second registration returns false, and its 0 ms settle time is not applied.
  EXPECT_FALSE(raise_event_on_multi_modal_mode_changed(dao, unit, mix, 0ms));
  write(mode, Value(Path("Modes/Cool")));
  // Cool was written without being held for 50 ms, so the first listener's settle time has not run
  // out.
  EXPECT_TRUE(dao.events.empty()) << "the first listener stays with its settle time";
  EXPECT_TRUE(withdraw_event_on_multi_modal_mode_changed(mix));
  EXPECT_FALSE(withdraw_event_on_multi_modal_mode_changed(mix));
  // UnitState is removed from the unit's domain, so the next registration cannot find it.
  m.unit().get_domain().remove_variable("UnitState");
  EXPECT_THROW(raise_event_on_multi_modal_mode_changed(dao, unit, mix, 0ms), PathNotFoundException);
  // The registration that failed did not leave a listener under this name on Mode.
  EXPECT_FALSE(mode.has_on_changed("_OnMultiModalModeChangedEvent"));
}

} // namespace
} // namespace kx::information_model::event::generation
