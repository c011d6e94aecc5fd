/*
 * Tests the event definitions: the type id format, the formatting of values and durations, and
 * each create_event_* factory's message, priority, subclass, type id and context. Type ids are
 * TYPE_ID_PREFIX, a full stop and the decimal number. Context is the absolute path of the domain
 * or variable the event is about, which needs an ancestor with an identity. Every factory case
 * also checks that kind, procedural context, id and timestamp keep their defaults.
 */
#include "kx/information_model/event/definition/event_definitions.hpp"
#include "kx/information_model/event/definition/type_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/information_model/structure/invalid_absolute_path_exception.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::event::definition {
namespace {

using kx::testsupport::error_of;
using pattern::unit::ActiveProgram;
using pattern::unit::Function;
using pattern::unit::Unit;
using pattern::unit::Units;
using symbol_list::PRIORITY;

// Builds the expected type id the same way create_type_id does, e.g. 37 gives "1111000.37".
std::string id_of(unsigned int number) { return TYPE_ID_PREFIX + "." + std::to_string(number); }

// The fields no factory sets: single kind, no procedural context, id 0 and a zero timestamp.
void expect_untouched_fields(const Event& event) {
  EXPECT_EQ(event.kind, symbol_list::KIND::single);
  EXPECT_FALSE(event.procedural_context.has_value());
  EXPECT_EQ(event.id, 0);
  EXPECT_EQ(event.timestamp.time_since_epoch().count(), 0);
}

TEST(EventTypeIdTest, PrefixFullStopAndDecimalNumber) {
  EXPECT_EQ(TYPE_ID_PREFIX, "1111000");
  EXPECT_EQ(create_type_id(TYPE_ID_PREFIX, 0), "1111000.0");
  EXPECT_EQ(create_type_id(TYPE_ID_PREFIX, 502), "1111000.502");
  EXPECT_EQ(create_type_id(TYPE_ID_PREFIX, std::numeric_limits<std::uint32_t>::max()), "1111000.4294967295");
  // An empty prefix still gets the full stop.
  EXPECT_EQ(create_type_id("", 7), ".7");
}

// Values are written in their default stream form, so 1234567.0 becomes 1.23457e+06 at six
// significant digits and true becomes 1. An empty unit adds no trailing space.
TEST(EventTypeIdTest, FormatValueWritesTheStreamTextAndTheUnit) {
  const struct {
    Value value;
    std::string unit;
    std::string text;
  } cases[] = {
      {Value(37.5), "rpm", "37.5 rpm"},
      {Value(0.1), "", "0.1"},
      {Value(1234567.0), "rpm", "1.23457e+06 rpm"},
      {Value(std::int32_t{120}), "rpm", "120 rpm"},
      {Value(true), "", "1"},
      {Value(std::string("open")), "", "open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_value(c.value, c.unit), c.text);
  }
}

// Durations round to whole seconds (1500 ms is 2 s, 1499 ms is 1 s) and print as m:ss min below an
// hour. From an hour they print as h:mm h, or as h:mm:ss h when seconds remain. 59 min 59.5 s
// rounds to 3600 s and so reads 1:00 h; negatives take a minus sign, and Duration::max() reads
// infinite.
TEST(EventTypeIdTest, DurationTexts) {
  using namespace std::chrono_literals;
  const struct {
    Duration duration;
    std::string text;
  } cases[] = {
      {Duration(45s), "0:45 min"},     {Duration(1500ms), "0:02 min"},       {Duration(1499ms), "0:01 min"},
      {Duration(59500ms), "1:00 min"}, {Duration(12min + 34s), "12:34 min"}, {Duration(59min + 59500ms), "1:00 h"},
      {Duration(1h), "1:00 h"},        {Duration(1h + 30s), "1:00:30 h"},    {Duration(-90s), "-1:30 min"},
      {Duration::max(), "infinite"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_prettified_string(c.duration), c.text) << c.duration.count();
  }
}

TEST(EventTypeIdTest, LogStartedEventOfASystem) {
  const pattern::System system("sys", "inc", "a", "b");
  // A System built with identity strings has an absolute path, and the event's context is that
  // root with an empty relative part.
  const Event event = create_event_log_started_event(system);
  EXPECT_EQ(event.priority, PRIORITY::Info);
  EXPECT_EQ(event.message, "The event log has started.");
  EXPECT_EQ(event.subclass, SUBCLASS_UNSPECIFIC);
  EXPECT_EQ(event.type_id, "1111000.0");
  EXPECT_EQ(event.get_context(), system.get_domain().get_absolute_path());
  EXPECT_EQ(event.get_context().get_relative_path(), Path());
  expect_untouched_fields(event);
}

class EventDefinitionTest : public ::testing::Test {
protected:
  EventDefinitionTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {
    Units units(model.get_information_tree().put_domain("Units", Units().get_domain(), std::nullopt));
    Unit unit = units.put_unit("Unit1", Unit("Chamber", "demo", "unit1"));
    unit.get_functions().get_or_create().put_function("Speed", Function("Speed"));
    unit.get_programming().get_or_create();
  }
  Domain& tree() { return model.get_information_tree(); }
  Function speed() { return Function(tree().get_domain("Units/Unit1/Functions/Speed")); }
  ActiveProgram program() { return ActiveProgram(tree().get_domain("Units/Unit1/Programming/ActiveProgram")); }
  AbsolutePath speed_context() { return tree().get_domain("Units/Unit1/Functions/Speed").get_absolute_path(); }
  InformationModel model;
};

TEST_F(EventDefinitionTest, LogStartedEventNeedsAnIdentity) {
  const pattern::System system(tree());
  // The tree root was created with no identity, so the factory cannot build an absolute context
  // and throws InvalidAbsolutePathException.
  EXPECT_THROW(create_event_log_started_event(system), InvalidAbsolutePathException);
}

TEST_F(EventDefinitionTest, FunctionFactoriesGiveTheirRows) {
  using namespace std::chrono_literals;
  Function function = speed();
  // The bound-changed message names the variable passed in, here WarnHigh.
  Variable& warn_high = tree().get_domain("Units/Unit1/Functions/Speed").put_variable(
      "WarnHigh", Variable(Value(150.0), ""), std::nullopt);
  const struct {
    std::function<Event()> make;
    std::string message;
    PRIORITY priority;
    std::string subclass;
    unsigned int type;
  } cases[] = {
      {[&] { return create_event_pv_below_alarm_limit(function, Value(std::int32_t{200}), ""); },
       "Speed below alert limit 200.", PRIORITY::Alarm, SUBCLASS_VALUE_ALARM, 1},
      {[&] { return create_event_pv_below_warn_limit(function, Value(10.5), "rpm"); },
       "Speed below warning limit 10.5 rpm.", PRIORITY::Warn, SUBCLASS_VALUE_ALARM, 2},
      {[&] { return create_event_pv_above_alarm_limit(function, std::nullopt, "rpm"); }, "Speed above alert limit.",
       PRIORITY::Alarm, SUBCLASS_VALUE_ALARM, 3},
      {[&] { return create_event_pv_above_warn_limit(function, Value(150.0), "rpm"); },
       "Speed above warning limit 150 rpm.", PRIORITY::Warn, SUBCLASS_VALUE_ALARM, 4},
      {[&] { return create_event_pv_above_warn_limit(function, std::nullopt, "rpm"); }, "Speed above warning limit.",
       PRIORITY::Warn, SUBCLASS_VALUE_ALARM, 4},
      {[&] { return create_event_pv_value_good(function); }, "Speed value good.", PRIORITY::Notice,
       SUBCLASS_UNSPECIFIC, 5},
      {[&] { return create_event_alarm_bound_changed(function, warn_high, Value(150.0), Value(160.0), "rpm"); },
       "Speed parameter 'WarnHigh' changed from 150 rpm to 160 rpm.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 33},
      {[&] { return create_sp_changed_event(function, Value(std::int32_t{300}), Value(std::int32_t{350}), "rpm"); },
       "Speed set-point changed from 300 rpm to 350 rpm.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 8},
      {[&] { return create_sp_changed_event(function, Value(std::int32_t{300}), Value(std::int32_t{350}), ""); },
       "Speed set-point changed from 300 to 350.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 8},
      {[&] { return create_event_function_turned_on(function); }, "Speed function turned on.", PRIORITY::Info,
       SUBCLASS_VALUE_CHANGED, 75},
      {[&] { return create_event_function_turned_off(function); }, "Speed function turned off.", PRIORITY::Info,
       SUBCLASS_VALUE_CHANGED, 76},
      {[&] { return create_event_function_error(function); }, "Speed function error.", PRIORITY::Info,
       SUBCLASS_VALUE_CHANGED, 77},
      {[&] { return create_event_function_enabled(function); }, "Speed function enabled.", PRIORITY::Info,
       SUBCLASS_VALUE_CHANGED, 80},
      {[&] { return create_event_function_disabled(function); }, "Speed function disabled.", PRIORITY::Info,
       SUBCLASS_VALUE_CHANGED, 81},
      {[&] { return create_event_alarm_enabled(function); }, "Speed alert enabled.", PRIORITY::Notice,
       SUBCLASS_VALUE_CHANGED, 34},
      {[&] { return create_event_alarm_disabled(function); }, "Speed alert disabled.", PRIORITY::Notice,
       SUBCLASS_VALUE_CHANGED, 35},
      {[&] { return create_event_on_lid_door_opened(function); }, "Speed opened.", PRIORITY::Notice,
       SUBCLASS_UNSPECIFIC, 58},
      {[&] { return create_event_on_lid_door_closed(function, Duration(12min + 34s)); },
       "Speed closed after 12:34 min.", PRIORITY::Notice, SUBCLASS_UNSPECIFIC, 18},
      {[&] { return create_event_on_lid_door_closed(function, std::nullopt); }, "Speed closed.", PRIORITY::Notice,
       SUBCLASS_UNSPECIFIC, 18},
      {[&] { return create_event_on_lid_door_locked(function); }, "Speed locked.", PRIORITY::Notice,
       SUBCLASS_UNSPECIFIC, 59},
      {[&] { return create_event_on_lid_door_unlocked(function); }, "Speed unlocked.", PRIORITY::Notice,
       SUBCLASS_UNSPECIFIC, 60},
      {[&] { return create_event_on_multi_modal_mode_changed(function, "Eco mode"); },
       "Speed function mode changed to Eco mode.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 500},
  };
  // Each factory is called only here inside the loop, after the trace is set, so a failure names
  // the expected message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Event event = c.make();
    EXPECT_EQ(event.message, c.message);
    EXPECT_EQ(event.priority, c.priority);
    EXPECT_EQ(event.subclass, c.subclass);
    EXPECT_EQ(event.type_id, id_of(c.type));
    EXPECT_EQ(event.get_context(), speed_context());
    expect_untouched_fields(event);
  }
  // The context's relative part starts below the unit, at Functions/Speed.
  EXPECT_EQ(speed_context().get_relative_path(), Path("Functions/Speed"));
}

TEST_F(EventDefinitionTest, ProgramFactoriesUseTheGivenNameAndTheProgramAsContext) {
  using namespace std::chrono_literals;
  ActiveProgram active = program();
  // The program factories take the name as an argument, so the stored name "ignored" never
  // appears.
  active.set_name("ignored");
  const AbsolutePath context = tree().get_domain("Units/Unit1/Programming/ActiveProgram").get_absolute_path();
  const struct {
    Event event;
    std::string message;
    unsigned int type;
  } cases[] = {
      {create_event_on_program_started("Run A", active), "Execution of program \"Run A\" started.", 37},
      {create_event_on_program_ended("Run A", active), "Execution of program \"Run A\" ended.", 38},
      {create_event_on_program_paused("Run A", active), "Program \"Run A\" has been paused.", 54},
      {create_event_on_program_resumed("Run A", active, Duration(1h + 30s)),
       "Execution of program \"Run A\" was interrupted. It has been resumed after a break of 1:00:30 h.", 50},
      {create_event_on_program_resumed("Run A", active, std::nullopt),
       "Program \"Run A\" has been resumed after unknown interruption duration.", 56},
      {create_event_on_program_started("", active), "Execution of program \"\" started.", 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.event.message, c.message);
    EXPECT_EQ(c.event.priority, PRIORITY::Notice);
    EXPECT_EQ(c.event.subclass, SUBCLASS_UNSPECIFIC);
    EXPECT_EQ(c.event.type_id, id_of(c.type));
    EXPECT_EQ(c.event.get_context(), context);
    expect_untouched_fields(c.event);
  }
}

// Name and location events use the variable itself as context, not its domain.
TEST_F(EventDefinitionTest, NameAndLocationEventsAreAboutTheirOwnVariable) {
  Domain& unit = tree().get_domain("Units/Unit1");
  Variable& name = unit.put_variable("Label", Variable(Value(std::string("")), ""), std::nullopt);
  Variable& room = unit.put_variable("Room", Variable(Value(std::string("B 1.12")), ""), std::nullopt);

  const Event named = create_event_on_name_changed(pattern::Var<std::string>(name));
  EXPECT_EQ(named.message, "Name changed to \"\".");
  EXPECT_EQ(named.type_id, "1111000.502");
  EXPECT_EQ(named.get_context(), name.get_absolute_path());

  const Event moved = create_event_on_location_changed("Room", pattern::Var<std::string>(room));
  // The location message starts with the label passed in, then the variable's value in quotes.
  EXPECT_EQ(moved.message, "Location: Room changed to \"B 1.12\".");
  EXPECT_EQ(moved.priority, PRIORITY::Notice);
  EXPECT_EQ(moved.subclass, SUBCLASS_VALUE_CHANGED);
  EXPECT_EQ(moved.type_id, "1111000.501");
  EXPECT_EQ(moved.get_context(), room.get_absolute_path());
  EXPECT_EQ(moved.get_context().get_relative_path(), Path("Room"));

  Variable& floor = unit.put_variable("Floor", Variable(Value(std::int32_t{3}), ""), std::nullopt);
  // A Var<std::string> over an int variable fails with BadValueTypeException only when a factory
  // reads it.
  EXPECT_THROW(create_event_on_location_changed("Floor", pattern::Var<std::string>(floor)), BadValueTypeException);
  EXPECT_THROW(create_event_on_name_changed(pattern::Var<std::string>(floor)), BadValueTypeException);
}

TEST_F(EventDefinitionTest, ItemNameIsWrittenUnchangedAndMustBeAString) {
  Function function = speed();
  function.set_item_name("");
  // The item name is used as written, so an empty one leaves the message starting with a space.
  EXPECT_EQ(create_event_function_turned_on(function).message, " function turned on.");

  tree().get_domain("Units/Unit1/Functions/Speed").put_variable("ItemName", Variable(Value(std::int32_t{5}), ""),
                                                               std::nullopt);
  ASSERT_EQ(tree().get_variable("Units/Unit1/Functions/Speed/ItemName").get_value(), Value(std::int32_t{5}));
  // With ItemName stored as an int, every factory that reads it throws BadValueTypeException.
  EXPECT_THROW(create_event_function_error(function), BadValueTypeException);
  EXPECT_THROW(create_event_pv_above_warn_limit(function, Value(1.0), "rpm"), BadValueTypeException);
  EXPECT_THROW(create_event_on_lid_door_closed(function, std::nullopt), BadValueTypeException);
}

TEST_F(EventDefinitionTest, ValuesWithoutOperationsAndUnidentifiedContextsAreRefused) {
  Function function = speed();
  // Formatting an empty Value throws std::logic_error with "Not implemented", also when it comes
  // through create_sp_changed_event.
  EXPECT_EQ(error_of<std::logic_error>([&] { format_value(Value(), "rpm"); }), "Not implemented");
  EXPECT_EQ(error_of<std::logic_error>([&] { create_sp_changed_event(function, Value(1.0), Value(), ""); }),
            "Not implemented");

  // A standalone function has no identified ancestor, so its factories throw
  // InvalidAbsolutePathException.
  Function detached("Loose");
  EXPECT_THROW(create_event_function_turned_on(detached), InvalidAbsolutePathException);
}

} // namespace
} // namespace kx::information_model::event::definition
