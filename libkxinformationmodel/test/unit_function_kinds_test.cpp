/*
 * Unit tests for the lid/door, timer and multi-modal control function views. Each test works on a
 * fixture model whose tree already holds a "Functions" collection. It stores a function there,
 * wraps the stored domain in a typed view and drives that view's setters. It then checks the
 * tree's variables, the change callbacks and each collection's DomainVersion counter, using the
 * helpers document_of and version_of. Once a stored domain is removed, calls on any view of it
 * throw std::bad_weak_ptr.
 */
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::unit {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE|IDENTITY
constexpr std::uint32_t DOCUMENT = 262171;

// Fixture. Its root is a UNIT domain holding an empty Functions collection, so every test starts
// with that collection's counter at 0.
class UnitFunctionKindsTest : public ::testing::Test {
protected:
  UnitFunctionKindsTest() : model(Domain(pattern_type::UNIT, "", std::nullopt), nullptr) {
    // put_domain stores the collection under "Functions" in the tree. Tests reach the stored copy
    // through functions(), never through the temporary passed in here.
    tree().put_domain("Functions", Functions().get_domain(), std::nullopt);
  }
  Domain& tree() { return model.get_information_tree(); }
  // Builds a new view on the stored "Functions" domain on each call, so writes through it land in
  // the model's tree.
  Functions functions() { return Functions(tree().get_domain("Functions")); }
  InformationModel model;
};

// Checks what each kind holds when freshly built. Optional members such as Cmd, OpenedDuration or
// a mode State are absent from the document until a setter creates them.
TEST_F(UnitFunctionKindsTest, NewDocuments) {
  // A new lid/door starts in State "Opened" with an empty Alarms collection. That collection's
  // DomainVersion counter sits at order 2147483647, so it sorts after any element.
  EXPECT_EQ(document_of(LidDoorFunction("Door").get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.LidDoorFunction"},
    "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Door"},
    "/State": {"type": "variable", "description": "", "valueType": "symbollist/common.LidState", "value": "Opened"},
    "/Alarms": {"type": "domain", "description": "", "patternType": "common.Collection[common.AlarmMonitor]"},
    "/Alarms/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));
  // A timer starts Off, counting Up, with SP and PV at a zero duration ("PT0S") and an empty
  // sequence of recent set points.
  EXPECT_EQ(document_of(TimerFunction("T").get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.TimerFunction"},
    "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "T"},
    "/State": {"type": "variable", "description": "", "valueType": "symbollist/common.State", "value": "Off"},
    "/DisplayMode": {"type": "variable", "description": "", "valueType": "symbollist/common.TimerDisplayMode", "value": "Up"},
    "/SP": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"},
    "/SPsRecentlyUsed": {"type": "variable", "description": "", "valueType": "seq/duration", "value": []},
    "/PV": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"}})"));
  // Mode is a path variable whose empty value means that no mode is selected yet.
  EXPECT_EQ(document_of(MultiModalControlFunction("Speed").get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.MultiModalControlFunction"},
    "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Speed"},
    "/Mode": {"type": "variable", "description": "", "valueType": "path", "value": ""},
    "/Modes": {"type": "domain", "description": "", "patternType": "common.Collection[common.ControlFunction]"},
    "/Modes/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));
  // The default constructors leave the item name empty rather than omitting it.
  EXPECT_EQ(LidDoorFunction().get_item_name().get(), "");
  EXPECT_EQ(TimerFunction().get_item_name().get(), "");
  EXPECT_EQ(MultiModalControlFunction().get_item_name().get(), "");
  LidDoorFunction lid("Door");
  EXPECT_FALSE(lid.get_cmd().has_value());
  EXPECT_FALSE(lid.get_opened_duration().has_value());
  EXPECT_FALSE(lid.get_unlocked_duration().has_value());
  EXPECT_FALSE(TimerFunction("T").get_cmd().has_value());
  MultiModalControlFunction speed("Speed");
  EXPECT_FALSE(speed.get_state().has_value());
  EXPECT_FALSE(speed.get_cmd().has_value());
}

// Wrapping an existing domain checks its pattern type. The error text names the kind the view
// expects, not the kind it found.
TEST_F(UnitFunctionKindsTest, WrappingNamesTheExpectedKind) {
  Domain& plain = tree().put_domain("Plain", Function("Plain").get_domain(), std::nullopt);
  Domain& control = tree().put_domain("Control", ControlFunction<double>("Control").get_domain(), std::nullopt);
  Domain& timer = tree().put_domain("Timer", TimerFunction("Timer").get_domain(), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { LidDoorFunction{plain}; }),
            "Inapplicable pattern: common.LidDoorFunction");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { TimerFunction{plain}; }),
            "Inapplicable pattern: common.TimerFunction");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { MultiModalControlFunction{control}; }),
            "Inapplicable pattern: common.MultiModalControlFunction");
  // The nested collection views check their own collection pattern in the same way.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { LidDoorFunction::Alarms{plain}; }),
            "Inapplicable pattern: common.Collection[common.AlarmMonitor]");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { MultiModalControlFunction::Modes{plain}; }),
            "Inapplicable pattern: common.Collection[common.ControlFunction]");
  // A timer domain is accepted by the generic Function view, so Function takes derived function
  // kinds as well.
  EXPECT_NO_THROW(Function{timer});
  EXPECT_NO_THROW(TimerFunction{timer});
}

TEST_F(UnitFunctionKindsTest, LidDoorStateOptionalsAndAlarms) {
  // put_function returns a view on the stored element. Rewrapping that element's domain makes lid
  // act on the tree, where the watcher below is attached.
  LidDoorFunction lid(functions().put_function("Door", LidDoorFunction("Door")).get_domain());
  std::vector<Value> previous;
  // The on-changed callback receives the value held before the write.
  tree().get_variable("Functions/Door/State").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  // Writing Closed twice fires the watcher twice, first with "Opened" as the old value and then
  // with "Closed". set_state notifies even when the value does not change.
  lid.set_state(symbol_list::LID_STATE::Closed);
  lid.set_state(symbol_list::LID_STATE::Closed);
  EXPECT_EQ(previous, (std::vector<Value>{Value(SymbolInfo(symbol_list::LID_STATE::Opened)),
                                          Value(SymbolInfo(symbol_list::LID_STATE::Closed))}));

  // Setting a value creates the optional Cmd variable.
  lid.set_cmd(symbol_list::LID_CMD::Open);
  EXPECT_EQ(tree().get_variable("Functions/Door/Cmd").get_value(), Value(SymbolInfo(symbol_list::LID_CMD::Open)));
  int calls = 0;
  tree().get_variable("Functions/Door/Cmd").insert_on_changed("watch", [&](const Variable&, const Value&) { ++calls; });
  // An equal Cmd write still notifies once.
  lid.set_cmd(symbol_list::LID_CMD::Open);
  EXPECT_EQ(calls, 1);
  // Clearing removes the variable. Clearing it again when it is already absent does not throw.
  lid.set_cmd(std::nullopt);
  lid.set_cmd(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Functions/Door/Cmd"));
  // The two durations are separate optional variables, so removing OpenedDuration leaves
  // UnlockedDuration in place.
  lid.set_opened_duration(Duration(90000));
  lid.set_unlocked_duration(Duration(1000));
  EXPECT_EQ(tree().get_variable("Functions/Door/OpenedDuration").get_value(), Value(Duration(90000)));
  lid.set_opened_duration(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Functions/Door/OpenedDuration"));
  EXPECT_TRUE(lid.get_unlocked_duration().has_value());

  LidDoorFunction::Alarms alarms = lid.get_alarms();
  AlarmMonitor<Duration> time = alarms.put_alarm_monitor("Time", AlarmMonitor<Duration>());
  // Each put bumps DomainVersion by one, here from 0 to 1.
  EXPECT_EQ(version_of(alarms.get_domain()), 1);
  EXPECT_TRUE(alarms.has_alarm_monitor("Time"));
  const ChildrenByOrder& children = alarms.get_domain().get_children();
  // Elements are placed at order 1073741823, below the counter's 2147483647, so the counter stays
  // last among the children.
  EXPECT_EQ(children.begin()->name.as_string(), "Time") << "elements sort before the counter";
  EXPECT_EQ(children.begin()->order, 1073741823);
  // The view returned by put_alarm_monitor writes into the stored element, as the read through
  // get_alarm_monitor confirms.
  time.set_alarm_high(Duration(60000));
  EXPECT_EQ(alarms.get_alarm_monitor("Time").get_alarm_high()->get(), Duration(60000));
  alarms.put_alarm_monitor("Lock", AlarmMonitor<Duration>());
  std::vector<std::string> names;
  // Iteration yields "Lock" before "Time" although "Time" was put first, and it does not visit the
  // DomainVersion counter.
  for (AlarmMonitor<Duration> monitor : alarms) {
    names.push_back(monitor->get_name().as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Lock", "Time"}));
  alarms.remove_alarm_monitor("Time");
  // A view kept from before the removal fails once its element is gone.
  EXPECT_THROW(time.get_alarm_state(), std::bad_weak_ptr);
  // The counter trace runs: put Time 1, put Lock 2, remove Time 3. The failed removal of the
  // missing "Time" still bumps it to 4, even though it throws PathNotFoundException.
  EXPECT_THROW(alarms.remove_alarm_monitor("Time"), PathNotFoundException);
  EXPECT_EQ(version_of(alarms.get_domain()), 4);
  // The counter's own name is reserved and cannot be used for an element.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { alarms.put_alarm_monitor("DomainVersion", AlarmMonitor<Duration>()); }),
            "Invalid collection element name: DomainVersion");
  // Sets the counter directly to the largest int32 value to test what happens at the limit.
  alarms.get_domain().get_variable("DomainVersion").set_value(Value(std::int32_t{2147483647}), CALLBACK_RESTRAIN::NONE, false);
  alarms.remove_alarm_monitor("Lock");
  // The next bump wraps from 2147483647 to -2147483648 instead of failing.
  EXPECT_EQ(version_of(alarms.get_domain()), -2147483648);

  // An "Alarms" without counter gets one when viewed.
  tree().get_domain("Functions/Door").put_domain("Alarms", Domain(pattern_type::COLLECTION_ALARM_MONITOR, "", std::nullopt),
                                                 std::nullopt);
  // get_alarms adds the missing counter, starting at 0.
  EXPECT_EQ(version_of(lid.get_alarms().get_domain()), 0);
}

TEST_F(UnitFunctionKindsTest, MultiModalSelectsModesByPath) {
  MultiModalControlFunction speed(functions().put_function("Speed", MultiModalControlFunction("Speed")).get_domain());
  MultiModalControlFunction::Modes modes = speed.get_modes();
  // A mode can be any function kind. Two puts leave the counter at 2.
  modes.put_mode("RCF", make_function_with_value("Speed"));
  modes.put_mode("RPM", ControlFunction<double>("Speed"));
  EXPECT_EQ(version_of(modes.get_domain()), 2);
  // set_current_mode takes the element's name and stores the path relative to this function,
  // "Modes/<name>".
  speed.set_current_mode("RPM");
  EXPECT_EQ(speed.get_current_mode().get(), Path("Modes/RPM"));
  std::vector<Path> previous;
  speed.get_current_mode().insert_on_changed("watch", [&](const Var<Path>&, const Path& before) { previous.push_back(before); });
  // Each call notifies, even when the selection does not change, passing the old path each time.
  speed.set_current_mode("RCF");
  speed.set_current_mode("RCF");
  EXPECT_EQ(previous, (std::vector<Path>{Path("Modes/RPM"), Path("Modes/RCF")}));

  // An unknown mode name throws before any write, so both Mode and the watcher's record stay as
  // they were.
  EXPECT_THROW(speed.set_current_mode("Unknown"), PathNotFoundException);
  EXPECT_EQ(speed.get_current_mode().get(), Path("Modes/RCF"));
  EXPECT_EQ(previous.size(), 2u);

  std::vector<std::string> names;
  // Iteration gives generic Function views, in name order.
  for (Function mode : modes) {
    names.push_back(mode->get_name().as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"RCF", "RPM"}));
  // The stored mode keeps its own pattern type, CONTROL_FUNCTION.
  EXPECT_EQ(modes.get_mode("RPM").get_domain().get_pattern_type(), pattern_type::CONTROL_FUNCTION);

  // Removing a mode bumps the counter to 3. Mode still holds the removed path, so callers must
  // choose a new mode themselves.
  modes.remove_mode("RCF");
  EXPECT_EQ(version_of(modes.get_domain()), 3);
  EXPECT_EQ(speed.get_current_mode().get(), Path("Modes/RCF")) << "the selection is not kept in step";
  // A reserved-name removal throws invalid_argument and, unlike a missing name, leaves the counter
  // at 3.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { modes.remove_mode("DomainVersion"); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_EQ(version_of(modes.get_domain()), 3);

  // State and Cmd are optional members that appear when set and, for State, disappear when
  // cleared.
  speed.set_state(symbol_list::STATE::On);
  EXPECT_EQ(tree().get_variable("Functions/Speed/State").get_value(), Value(SymbolInfo(symbol_list::STATE::On)));
  speed.set_state(std::nullopt);
  EXPECT_FALSE(speed.get_state().has_value());
  speed.set_cmd(symbol_list::CMD::Start);
  EXPECT_EQ(speed.get_cmd()->get(), symbol_list::CMD::Start);

  // A selection written from a standalone function gives the same relative path.
  MultiModalControlFunction standalone("Other");
  // The function here is not in any tree, yet the stored selection is the same relative path.
  standalone.get_modes().put_mode("A", Function("A"));
  standalone.set_current_mode("A");
  EXPECT_EQ(standalone.get_current_mode().get(), Path("Modes/A"));
}

TEST_F(UnitFunctionKindsTest, TimerStateFollowsTheSetPoint) {
  TimerFunction timer(functions().put_function("Timer", TimerFunction("Timer")).get_domain());
  std::vector<std::string> seen;
  // Each watcher records the other variable's value at the moment it fires, which shows the order
  // in which SP and State are written.
  timer.get_sp().insert_on_changed("watch", [&](const Var<Duration>&, const Duration&) {
    seen.push_back("SP sees State " + std::to_string(static_cast<int>(timer.get_state().get())));
  });
  timer.get_state().insert_on_changed("watch", [&](const Var<symbol_list::STATE>&, const symbol_list::STATE&) {
    seen.push_back("State sees SP " + std::to_string(timer.get_sp().get().count()));
  });
  // SP is written first, and its watcher still sees the old State. State is written next, and its
  // watcher sees the new SP of 0. A zero set point gives On.
  timer.set_sp(Duration(0));
  EXPECT_EQ(seen, (std::vector<std::string>{"SP sees State 0", "State sees SP 0"}));
  EXPECT_EQ(timer.get_state().get(), symbol_list::STATE::On);
  // Both variables are rewritten on every call, even when nothing changes, so four entries follow
  // two calls.
  timer.set_sp(Duration(0));
  EXPECT_EQ(seen.size(), 4u) << "both are written on every call";
  // Duration::max() gives Off. The other set points tried here all give On: 90000, then -5 after
  // State was forced to Error.
  timer.set_sp(Duration::max());
  EXPECT_EQ(timer.get_state().get(), symbol_list::STATE::Off);
  timer.set_state(symbol_list::STATE::Error);
  timer.set_sp(Duration(90000));
  EXPECT_EQ(timer.get_state().get(), symbol_list::STATE::On);
  timer.set_sp(Duration(-5));
  EXPECT_EQ(timer.get_state().get(), symbol_list::STATE::On);

  // A failing "SP" write leaves "State" untouched.
  seen.clear();
  timer.set_state(symbol_list::STATE::Off);
  // Clears the entry that the State watcher added while handling set_state just above.
  seen.clear();
  // The hook set with set_on_change throws during the SP write. set_sp therefore stops before
  // State is written, and no watcher fires.
  timer.get_sp().set_on_change([](Variable&, Value&) { throw std::runtime_error("hook"); });
  EXPECT_THROW(timer.set_sp(Duration(1)), std::runtime_error);
  EXPECT_EQ(timer.get_state().get(), symbol_list::STATE::Off);
  EXPECT_TRUE(seen.empty());

  timer.set_pv(Duration(500));
  timer.set_display_mode(symbol_list::TIMER_DISPLAY_MODE::Down);
  // The sequence keeps duplicates and the given order.
  timer.set_sps_recently_used({Duration(3), Duration(1), Duration(3)});
  EXPECT_EQ(timer.get_sps_recently_used().get(), (std::vector<Duration>{Duration(3), Duration(1), Duration(3)}));
  // An empty list keeps the variable's type as a sequence of durations.
  timer.set_sps_recently_used({});
  EXPECT_EQ(tree().get_variable("Functions/Timer/SPsRecentlyUsed").get_value().get_type_info(),
            ValueTypeInfo(VALUE_TYPE::DURATION, true));
  EXPECT_EQ(timer.get_pv().get(), Duration(500));
  EXPECT_EQ(timer.get_display_mode().get(), symbol_list::TIMER_DISPLAY_MODE::Down);

  timer.set_cmd(symbol_list::CMD::Start);
  EXPECT_EQ(tree().get_variable("Functions/Timer/Cmd").get_value(), Value(SymbolInfo(symbol_list::CMD::Start)));
  timer.set_cmd(symbol_list::CMD::Stop);
  EXPECT_EQ(timer.get_cmd()->get(), symbol_list::CMD::Stop);
  // As with the lid door, clearing Cmd twice is accepted and leaves no variable.
  timer.set_cmd(std::nullopt);
  timer.set_cmd(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Functions/Timer/Cmd"));
  functions().remove_function("Timer");
  // Once the function is removed, even a clearing call on the view throws.
  EXPECT_THROW(timer.set_cmd(std::nullopt), std::bad_weak_ptr);
}

} // namespace
} // namespace kx::information_model::pattern::unit
