/*
 * Checks the plain Event record and the DAO that does nothing. A fresh Event carries fixed
 * defaults plus the context path it was built with. Copies can be changed without touching their
 * source, and a move into a vector keeps every field. EventDAODummy accepts every IEventDAO call
 * but stores and reports nothing.
 */
#include "kx/information_model/event/event.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "event_store_support.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"

namespace kx::information_model::event {
namespace {

using test::DEVICE;

// A second absolute path, used only as a procedural context so that copies and moves can be
// checked with the optional set.
const std::string PROGRAM =
    "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/Units/U1/Programming/ActiveProgram";

TEST(EventTest, NewRecordHoldsTheDefaults) {
  const Event event{AbsolutePath(DEVICE)};
  EXPECT_EQ(event.id, 0);
  EXPECT_EQ(event.timestamp.time_since_epoch().count(), 0);
  EXPECT_EQ(event.priority, symbol_list::PRIORITY::Info);
  EXPECT_EQ(static_cast<int>(event.kind), 0);
  EXPECT_EQ(event.message, "");
  EXPECT_FALSE(event.procedural_context.has_value());
  EXPECT_EQ(event.subclass, "unspecific");
  EXPECT_EQ(event.type_id, "");
  // The context is the path given to the constructor; it is read through get_context.
  EXPECT_EQ(event.get_context(), AbsolutePath(DEVICE));

  EXPECT_EQ(SUBCLASS_UNSPECIFIC, "unspecific");
  EXPECT_EQ(SUBCLASS_ENABLED_STATE, "enabled-state");
  EXPECT_EQ(SUBCLASS_FUNCTION_STATE, "function_state");
  EXPECT_EQ(SUBCLASS_VALUE_CHANGED, "value-changed");
  EXPECT_EQ(SUBCLASS_VALUE_ALARM, "value-alarm");
}

TEST(EventTest, CopiesAreIndependentAndMovesKeepTheFields) {
  Event original{AbsolutePath(DEVICE)};
  original.message = "first";
  original.procedural_context = AbsolutePath(PROGRAM);

  // The copy starts equal, then its message, subclass and optional are changed; the checks below
  // show the original keeps all three.
  Event copy = original;
  EXPECT_EQ(copy.procedural_context, original.procedural_context);
  copy.message = "second";
  copy.subclass = SUBCLASS_VALUE_ALARM;
  copy.procedural_context.reset();
  EXPECT_EQ(original.message, "first");
  EXPECT_EQ(original.subclass, "unspecific");
  ASSERT_TRUE(original.procedural_context.has_value());
  EXPECT_EQ(original.procedural_context->as_string(), PROGRAM);

  const Event without = copy;
  EXPECT_FALSE(without.procedural_context.has_value());

  std::vector<Event> events;
  // The move's source is a fresh copy, so original stays usable for comparing the procedural
  // context afterwards.
  Event moved = original;
  moved.id = 7;
  moved.type_id = "1111000.4";
  events.push_back(std::move(moved));
  EXPECT_EQ(events[0].id, 7);
  EXPECT_EQ(events[0].message, "first");
  EXPECT_EQ(events[0].type_id, "1111000.4");
  EXPECT_EQ(events[0].procedural_context, original.procedural_context);
  EXPECT_EQ(events[0].get_context(), AbsolutePath(DEVICE));
}

TEST(EventDAODummyTest, KeepsNothing) {
  const std::unique_ptr<IEventDAO> store = std::make_unique<EventDAODummy>();
  EXPECT_FALSE(store->add_event(Event{AbsolutePath(DEVICE)}));
  store->set_highest_event_id_delivered(5);
  // The dummy answers -1 even after an id was set.
  EXPECT_EQ(store->get_highest_event_id_delivered(), -1);
  store->clear();
  EXPECT_TRUE(store->get_events("SELECT * FROM Event").empty());
  // The parameter list mixes a string, an integer and a double; the dummy still counts zero.
  EXPECT_EQ(store->count_events("SELECT COUNT(*) FROM Event", {std::string("x"), std::int64_t{1}, 2.5}), 0u);
}

} // namespace
} // namespace kx::information_model::event
