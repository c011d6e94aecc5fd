/*
 * Tests the handler that raise_event_on_active_program_state_changed registers on the active
 * program's state. It turns state changes into started, paused, resumed and ended events written
 * to an event store. The fixture builds one unit with Programming and names the program "Run A".
 * It also routes the steady clock to its now field, so tests set break durations by moving now
 * between writes. withdraw_event_on_active_program_state_changed removes the handler; most tests
 * collect events in RecordingDAO, and the last one reads them back from an EventDAO.
 */
#include "kx/information_model/event/generation/active_program_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kx/information_model/event/event_dao.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::unit::ActiveProgram;
using pattern::unit::Programming;
using pattern::unit::Unit;
using pattern::unit::Units;
using S = symbol_list::ACTIVE_PROGRAM_STATE;

// Keeps what it is given; refuses everything when told to.
class RecordingDAO : public EventDAODummy {
public:
  // Returning false while refuse is set makes the store turn events down;
  // RegistrationWithdrawAndRefusingStore shows that state writes still go through.
  bool add_event(const Event& event) override {
    if (refuse) {
      return false;
    }
    events.push_back(event);
    return true;
  }
  std::vector<std::string> type_ids() const {
    std::vector<std::string> ids;
    for (const Event& event : events) {
      ids.push_back(event.type_id);
    }
    return ids;
  }
  std::vector<Event> events;
  bool refuse = false;
};

class ActiveProgramEventTest : public ::testing::Test {
protected:
  ActiveProgramEventTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {
    Units units(model.get_information_tree().put_domain("Units", Units().get_domain(), std::nullopt));
    Unit unit = units.put_unit("Unit1", Unit("Chamber", "demo", "unit1"));
    unit.get_programming().get_or_create();
    // Every steady-clock read during the test returns now, so durations are set only by moving
    // now.
    utility::set_steady_clock_for_testing([this] { return now; });
    program().set_name("Run A");
  }
  // Clearing the hook in the destructor keeps the fake clock out of later tests.
  ~ActiveProgramEventTest() override { utility::set_steady_clock_for_testing({}); }
  Programming programming() { return Programming(model.get_information_tree().get_domain("Units/Unit1/Programming")); }
  ActiveProgram program() { return programming().get_active_program(); }
  // One set_state per state, in order, so the handler sees each transition separately.
  void write(std::initializer_list<S> states) {
    for (S state : states) {
      program().set_state(state);
    }
  }
  InformationModel model;
  RecordingDAO dao;
  // An arbitrary fixed start; only the differences between writes matter.
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
};

TEST_F(ActiveProgramEventTest, ARunYieldsStartedPausedResumedAndEnded) {
  Programming target = programming();
  // Registration returns true and raises nothing, even with the state already set.
  ASSERT_TRUE(raise_event_on_active_program_state_changed(dao, target));
  EXPECT_TRUE(dao.events.empty()) << "nothing at registration";
  std::vector<TimePoint> stamps;
  write({S::Running});
  // Each event should carry the timestamp the state variable got at that write.
  stamps.push_back(program().get_state().get_timestamp());
  write({S::ManuallyPaused});
  stamps.push_back(program().get_state().get_timestamp());
  // 61234 ms plus 999 µs is 61.234999 s of break, which the resumed message shows as 1:01 min.
  now += std::chrono::milliseconds(61234) + std::chrono::microseconds(999);
  write({S::Running});
  stamps.push_back(program().get_state().get_timestamp());
  // The name is read when each event is raised, so the ended event names "Run B".
  program().set_name("Run B");
  write({S::CompletedNormally});
  stamps.push_back(program().get_state().get_timestamp());

  ASSERT_EQ(dao.type_ids(),
            (std::vector<std::string>{"1111000.37", "1111000.54", "1111000.50", "1111000.38"}));
  EXPECT_EQ(dao.events[0].message, "Execution of program \"Run A\" started.");
  EXPECT_EQ(dao.events[2].message,
            "Execution of program \"Run A\" was interrupted. It has been resumed after a break of 1:01 min.");
  EXPECT_EQ(dao.events[3].message, "Execution of program \"Run B\" ended.");
  const AbsolutePath context =
      model.get_information_tree().get_domain("Units/Unit1/Programming/ActiveProgram").get_absolute_path();
  for (std::size_t i = 0; i < dao.events.size(); ++i) {
    EXPECT_EQ(dao.events[i].priority, symbol_list::PRIORITY::Notice);
    EXPECT_EQ(dao.events[i].timestamp, stamps[i]);
    EXPECT_EQ(dao.events[i].get_context(), context);
  }
}

TEST_F(ActiveProgramEventTest, TransitionsBetweenCategories) {
  const struct {
    std::vector<S> states;
    std::vector<std::string> types;
  } cases[] = {
      {{S::Running, S::WaitingForUser, S::AbortedByUser}, {"1111000.37", "1111000.54", "1111000.38"}},
      {{S::Running, S::ManuallyPaused, S::WaitingForUser, S::Running}, {"1111000.37", "1111000.54", "1111000.50"}},
      // Inactive to halted raises nothing; halted to inactive ends the program.
      {{S::ManuallyPaused, S::CompletedNormally, S::Idle}, {"1111000.38"}},
      {{S::AbortedByErrors, S::Running, S::Running}, {"1111000.37"}},
      {{S::Running, static_cast<S>(9), S::ManuallyPaused}, {"1111000.37"}},
      // A halt never seen starting: the break is unknown.
      {{S::ManuallyPaused, S::Running}, {"1111000.56"}},
  };
  for (const auto& c : cases) {
    // The previous case withdrew the handler, so this reset to Idle raises nothing and each case
    // starts from Idle with an empty list.
    program().get_state().set_value(S::Idle, CALLBACK_RESTRAIN::NONE);
    Programming target = programming();
    // A fresh registration per case, withdrawn at the end, so the next one succeeds.
    ASSERT_TRUE(raise_event_on_active_program_state_changed(dao, target));
    dao.events.clear();
    for (S state : c.states) {
      write({state});
    }
    // In the second case a second halt while already halted raises nothing new, and the resume
    // still follows. In the fourth, Running after Running raises nothing. In the fifth, an
    // out-of-list 9 followed by ManuallyPaused raises nothing after the start.
    EXPECT_EQ(dao.type_ids(), c.types) << c.states.size();
    ASSERT_TRUE(withdraw_event_on_active_program_state_changed(target));
  }
}

// Breaks count from the first halt: 30 s, then 15 s across a second halt and an out-of-list 12,
// gives 45 s, shown as 0:45 min.
TEST_F(ActiveProgramEventTest, BreakCountsFromTheFirstHaltAndOutOfListValuesKeepIt) {
  Programming target = programming();
  ASSERT_TRUE(raise_event_on_active_program_state_changed(dao, target));
  write({S::Running, S::ManuallyPaused});
  now += std::chrono::seconds(30);
  write({S::WaitingForUser, static_cast<S>(12)});
  now += std::chrono::seconds(15);
  write({S::WaitingForUser, S::Running});
  ASSERT_EQ(dao.events.size(), 3u);
  EXPECT_EQ(dao.events[2].message,
            "Execution of program \"Run A\" was interrupted. It has been resumed after a break of 0:45 min.");
}

TEST_F(ActiveProgramEventTest, RegistrationWithdrawAndRefusingStore) {
  Programming target = programming();
  // Withdrawing with nothing registered returns false, and a second registration returns false as
  // well.
  EXPECT_FALSE(withdraw_event_on_active_program_state_changed(target));
  EXPECT_TRUE(raise_event_on_active_program_state_changed(dao, target));
  EXPECT_FALSE(raise_event_on_active_program_state_changed(dao, target));
  // The handler sits under this callback name on the state variable.
  EXPECT_TRUE(program().get_state().has_on_changed("_OnActiveProgramStateChangedEvent"));

  dao.refuse = true;
  // A refusing store causes no exception, and the state still ends at Completed.
  EXPECT_NO_THROW(write({S::Running, S::ManuallyPaused, S::Running, S::Completed}));
  EXPECT_EQ(program().get_state().get(), S::Completed);

  dao.refuse = false;
  program().set_name("");
  write({S::Running});
  ASSERT_EQ(dao.events.size(), 1u);
  // An empty program name is quoted as "" in the message.
  EXPECT_EQ(dao.events[0].message, "Execution of program \"\" started.");

  EXPECT_TRUE(withdraw_event_on_active_program_state_changed(target));
  // After withdrawal, writing Idle and Running adds no event.
  write({S::Idle, S::Running});
  EXPECT_EQ(dao.events.size(), 1u);
}

TEST_F(ActiveProgramEventTest, EventsReachTheStoreAsNoticeRows) {
  // A real EventDAO; the rows are read back with SQL, selecting Notice rows in id order.
  EventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  Programming target = programming();
  ASSERT_TRUE(raise_event_on_active_program_state_changed(store, target));
  write({S::Running, S::ManuallyPaused});
  now += std::chrono::seconds(3);
  write({S::Running, S::CompletedNormally});
  const std::vector<Event> rows = store.get_events(
      "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event "
      "WHERE priority = ? ORDER BY id",
      {std::string("Notice")});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].type_id, "1111000.37");
  EXPECT_EQ(rows[1].type_id, "1111000.54");
  EXPECT_EQ(rows[2].type_id, "1111000.50");
  EXPECT_EQ(rows[2].message,
            "Execution of program \"Run A\" was interrupted. It has been resumed after a break of 0:03 min.");
  EXPECT_EQ(rows[3].type_id, "1111000.38");
  EXPECT_EQ(rows[3].get_context(),
            model.get_information_tree().get_domain("Units/Unit1/Programming/ActiveProgram").get_absolute_path());
  // Withdrawing ends the registration made with this local store before the store is destroyed.
  withdraw_event_on_active_program_state_changed(target);
}

} // namespace
} // namespace kx::information_model::event::generation
