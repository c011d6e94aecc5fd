/*
 * Checks the events raised when a lid door function changes state: an opening, a closing that
 * gives how long the lid stood open, a locking and an unlocking. The fixture points the steady
 * clock at its own `now` field, so every open time is exact. It registers the listener in SetUp,
 * and each write goes through a fresh LidDoorFunction view over the sample model's "Lid" domain.
 * The recording DAO keeps each event so its message, type, priority, subclass, context and
 * timestamp can be checked. A separate test registers on a lid that is already open, and covers
 * repeated registration, withdrawal and a missing State variable.
 */
#include "kx/information_model/event/generation/lid_door_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::event::generation {
namespace {

using namespace std::chrono_literals;
using pattern::unit::LidDoorFunction;
using symbol_list::LID_STATE;
using symbol_list::PRIORITY;
using test::RecordingEventDAO;

class LidDoorEventTest : public ::testing::Test {
protected:
  // The hook captures this, so every clock reading returns whatever `now` holds at that moment,
  // including moves made later in a test.
  LidDoorEventTest() { utility::set_steady_clock_for_testing([this] { return now; }); }
  // Clears the hook installed by the constructor, because its lambda points into this fixture.
  ~LidDoorEventTest() override { utility::set_steady_clock_for_testing({}); }
  void SetUp() override {
    // Registration must succeed here, since the first registration on a lid returns true; a second
    // one returns false, as the last test shows.
    LidDoorFunction lid(m.function("Lid").get_domain());
    ASSERT_TRUE(raise_event_on_lid_door_state_changed(dao, lid));
  }
  // Builds a new view on each call, so writes always go through the model's current "Lid" domain.
  void write(LID_STATE state) { LidDoorFunction(m.function("Lid").get_domain()).set_state(state); }

  test::SampleModel m;
  RecordingEventDAO dao;
  // Fake steady time. Tests move it forward between an opening and a closing to set the measured
  // open time.
  std::chrono::steady_clock::time_point now{std::chrono::hours(3)};
};

TEST_F(LidDoorEventTest, OpenedAndClosedWithTheTimeItStoodOpen) {
  write(LID_STATE::Opened);
  ASSERT_EQ(dao.events.size(), 1u);
  EXPECT_EQ(dao.events[0].message, "Lid opened.");
  EXPECT_EQ(dao.events[0].type_id, "1111000.58");
  EXPECT_EQ(dao.events[0].priority, PRIORITY::Notice);
  EXPECT_EQ(dao.events[0].subclass, "unspecific");
  EXPECT_EQ(dao.events[0].get_context(), m.function("Lid").get_domain().get_absolute_path());
  // Unlike the set-point and mode events, this timestamp equals the variable's own write time.
  EXPECT_EQ(dao.events[0].timestamp, m.at("Lid/State").get_timestamp()) << "the time of the write, not set back";
  // 65 s gives "1:05". The extra 999 µs does not change the minutes and seconds shown.
  now += 65s + 999us;
  write(LID_STATE::Closed);
  ASSERT_EQ(dao.events.size(), 2u);
  EXPECT_EQ(dao.events[1].message, "Lid closed after 1:05 min.");
  EXPECT_EQ(dao.events[1].type_id, "1111000.18");
  EXPECT_EQ(dao.events[1].timestamp, m.at("Lid/State").get_timestamp());
  // Each closing measures from the latest opening; half a second rounds up.
  const struct {
    std::chrono::milliseconds open;
    std::string message;
  } cycles[] = {{59499ms, "Lid closed after 0:59 min."}, {59500ms, "Lid closed after 1:00 min."}};
  // Each cycle opens the lid again, so the time is measured from that opening and not from the
  // first one above.
  for (const auto& cycle : cycles) {
    write(LID_STATE::Opened);
    now += cycle.open;
    write(LID_STATE::Closed);
    EXPECT_EQ(dao.events.back().message, cycle.message);
  }
}

TEST_F(LidDoorEventTest, EveryTransition) {
  const struct {
    LID_STATE from;
    LID_STATE to;
    std::vector<std::string> messages; // of the step from -> to, after reaching from
  } cases[] = {
      {LID_STATE::Opened, LID_STATE::Opened, {}},
      {LID_STATE::Opened, LID_STATE::Closed, {"Lid closed after 0:00 min."}},
      {LID_STATE::Opened, LID_STATE::Locked, {"Lid locked."}},
      {LID_STATE::Closed, LID_STATE::Opened, {"Lid opened."}},
      {LID_STATE::Closed, LID_STATE::Closed, {}},
      {LID_STATE::Closed, LID_STATE::Locked, {"Lid locked."}},
      {LID_STATE::Locked, LID_STATE::Opened, {"Lid opened."}},
      {LID_STATE::Locked, LID_STATE::Closed, {"Lid unlocked."}},
      {LID_STATE::Locked, LID_STATE::Locked, {}},
  };
  for (const auto& c : cases) {
    // The trace names each case by the integer values of its two states.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.from)) + " -> " + std::to_string(static_cast<int>(c.to)));
    // Opening first gives every case the same history, so `from` is reached through an opening:
    // Locked is reached as Opened then Locked. The events of those setup writes are then cleared.
    write(LID_STATE::Opened);
    write(c.from);
    dao.events.clear();
    write(c.to);
    // Writing the state the lid is already in raises nothing. Opened to Closed shows 0:00 because
    // the clock is not moved. Leaving Locked for Closed reports an unlocking, not a closing.
    EXPECT_EQ(dao.messages(), c.messages);
  }
  // A closing after a locking carries no duration: locking cleared the opening.
  write(LID_STATE::Opened);
  // After Locked, Closed and Opened, the lid is locked again and then closed. Both events are
  // recorded, and the closing shows as an unlocking.
  write(LID_STATE::Locked);
  write(LID_STATE::Closed);
  write(LID_STATE::Opened);
  dao.events.clear();
  write(LID_STATE::Locked);
  write(LID_STATE::Closed);
  EXPECT_EQ(dao.messages(), (std::vector<std::string>{"Lid locked.", "Lid unlocked."}));
}

// Has no fixture, so the steady clock is not replaced here.
TEST(LidDoorEventRegistration, OpenAtRegistrationClosesWithoutDuration) {
  test::SampleModel m;
  RecordingEventDAO dao;
  LidDoorFunction lid(m.function("Lid").get_domain());
  // CALLBACK_RESTRAIN::NONE is used before any listener exists, so the lid is open without an
  // opening ever having been seen.
  lid.get_state().set_value(LID_STATE::Opened, CALLBACK_RESTRAIN::NONE);
  ASSERT_TRUE(raise_event_on_lid_door_state_changed(dao, lid));
  EXPECT_FALSE(raise_event_on_lid_door_state_changed(dao, lid));
  // The lid is already open, so writing Opened again raises nothing.
  lid.set_state(LID_STATE::Opened);
  EXPECT_TRUE(dao.events.empty());
  lid.set_state(LID_STATE::Closed);
  // No opening was seen, so the closing has no duration.
  EXPECT_EQ(dao.messages(), std::vector<std::string>{"Lid closed."});
  EXPECT_TRUE(withdraw_event_on_lid_door_state_changed(lid));
  EXPECT_FALSE(withdraw_event_on_lid_door_state_changed(lid));
  lid.set_state(LID_STATE::Opened);
  // After withdrawal the opening adds no event, and the count stays at the single closing.
  EXPECT_EQ(dao.events.size(), 1u);
  lid.get_domain().remove_variable("State");
  // Registration needs the State variable and throws PathNotFoundException when it is gone.
  EXPECT_THROW(raise_event_on_lid_door_state_changed(dao, lid), PathNotFoundException);
}

} // namespace
} // namespace kx::information_model::event::generation
