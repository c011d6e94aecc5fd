/*
 * Unit tests for the generic Function, ControlFunction<T>, AlarmMonitor<T> and Functions
 * collection views. They check what new objects hold, and that optional setters create, rewrite or
 * remove variables. They also check the pattern tests made when an existing domain is wrapped, and
 * the untyped Value view that keeps the stored value type. Functions tests cover the DomainVersion
 * counter, the copying of whole subtrees on put and which children iteration visits.
 */
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/function.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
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

// Scans the parent's children in order and returns the order of the first child with that name, or
// -1 if there is none.
int order_of(const Domain& parent, const std::string& name) {
  for (const ChildEntry& child : parent.get_children()) {
    if (child.name.as_string() == name) {
      return child.order;
    }
  }
  return -1;
}

// Expected document of a new ControlFunction<double>: only ItemName and a PV of 0.0, with every
// optional member absent.
const char* const NEW_CONTROL_FUNCTION = R"({
  "/": {"type": "domain", "description": "", "patternType": "common.ControlFunction"},
  "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Temperature"},
  "/PV": {"type": "variable", "description": "", "valueType": "double", "value": 0.0}})";

// Fixture whose root is a bare UNIT domain. Tests that need a Functions collection call
// stored_functions() once.
class UnitFunctionPatternTest : public ::testing::Test {
protected:
  UnitFunctionPatternTest() : model(Domain(pattern_type::UNIT, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  // Stores a new Functions collection in the tree and returns a view on the stored domain.
  Functions stored_functions() { return Functions(tree().put_domain("Functions", Functions().get_domain(), std::nullopt)); }
  InformationModel model;
};

TEST_F(UnitFunctionPatternTest, NewFunctionsDocuments) {
  EXPECT_EQ(document_of(Function("Door").get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Function"},
    "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Door"}})"));
  EXPECT_EQ(Function().get_item_name().get(), "");
  Function function("Door");
  // Enabled, the aggregate alarm state and the nested Functions collection are all optional and
  // absent on a new function.
  EXPECT_FALSE(function.get_enabled().has_value());
  EXPECT_FALSE(function.get_aggregate_alarm_state().has_value());
  EXPECT_FALSE(function.get_functions().has_value());

  ControlFunction<double> control("Temperature");
  EXPECT_EQ(document_of(control.get_domain(), DOCUMENT), json::parse(NEW_CONTROL_FUNCTION));
  // make_function_with_value builds the same document as ControlFunction<double>.
  EXPECT_EQ(document_of(make_function_with_value("Temperature").get_domain(), DOCUMENT), json::parse(NEW_CONTROL_FUNCTION));
  EXPECT_FALSE(control.get_sp().has_value());
  EXPECT_FALSE(control.get_sps_recently_used().has_value());
  EXPECT_FALSE(control.get_alarm_monitor().has_value());
  EXPECT_FALSE(control.get_state().has_value());

  // With a symbol-list value type, PV starts at that list's "VeryLow" entry.
  const json water = document_of(ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>("WaterLevel").get_domain(), DOCUMENT);
  EXPECT_EQ(water["/PV"]["valueType"], "symbollist/common.QualitativeQuantification");
  EXPECT_EQ(water["/PV"]["value"], "VeryLow");

  // A new alarm monitor holds only Enabled, State and Mode. All limits and delays are optional.
  EXPECT_EQ(document_of(AlarmMonitor<double>().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.AlarmMonitor"},
    "/Enabled": {"type": "variable", "description": "", "valueType": "boolean", "value": false},
    "/State": {"type": "variable", "description": "", "valueType": "symbollist/common.AlarmState", "value": "Idle"},
    "/Mode": {"type": "variable", "description": "", "valueType": "symbollist/common.AlarmMode", "value": "Absolute"}})"));
}

TEST_F(UnitFunctionPatternTest, OptionalSettersCreateWriteAndRemove) {
  Function function(tree().put_domain("Door", Function("Door").get_domain(), std::nullopt));
  // The variable created by the setter has an empty description.
  function.set_enabled(true);
  Variable& enabled = tree().get_variable("Door/Enabled");
  EXPECT_EQ(enabled.get_value(), Value(true));
  EXPECT_EQ(enabled.get_description(), "");
  int calls = 0;
  enabled.insert_on_changed("watch", [&](const Variable&, const Value&) { ++calls; });
  function.set_enabled(true);
  // Writing an equal value still notifies watchers.
  EXPECT_EQ(calls, 1) << "an equal value is written with notification";
  function.set_enabled(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Door/Enabled"));
  // Clearing an absent optional does not throw.
  EXPECT_NO_THROW(function.set_enabled(std::nullopt));

  function.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Warn);
  EXPECT_EQ(function.get_aggregate_alarm_state()->get(), symbol_list::AGGREGATE_ALARM_STATE::Warn);

  // The same kinds in the templates.
  ControlFunction<double> control(tree().put_domain("T", ControlFunction<double>("T").get_domain(), std::nullopt));
  control.set_sp(37.0);
  std::vector<double> previous;
  control.get_sp()->insert_on_changed("watch", [&](const Var<double>&, const double& before) { previous.push_back(before); });
  // The watcher was added after the first set, so it records only the old value 37.0.
  control.set_sp(38.0);
  EXPECT_EQ(previous, std::vector<double>{37.0});
  control.set_state(symbol_list::STATE::On);
  EXPECT_EQ(tree().get_variable("T/State").get_value(), Value(SymbolInfo(symbol_list::STATE::On)));

  AlarmMonitor<double> monitor = control.get_alarm_monitor().get_or_create();
  // get_or_create adds the AlarmMonitor subdomain, whose document has four entries: the domain and
  // its three mandatory variables.
  EXPECT_EQ(document_of(monitor.get_domain(), DOCUMENT).size(), 4u);
  monitor.set_alarm_high(35.0);
  Variable& high = tree().get_variable("T/AlarmMonitor/AlarmHigh");
  EXPECT_EQ(high.get_value(), Value(35.0));
  calls = 0;
  high.insert_on_changed("watch", [&](const Variable&, const Value&) { ++calls; });
  // Limits behave like the other optional setters: an equal-or-new write notifies once, and
  // clearing twice is accepted.
  monitor.set_alarm_high(37.0);
  EXPECT_EQ(calls, 1);
  monitor.set_alarm_high(std::nullopt);
  EXPECT_FALSE(tree().has_variable("T/AlarmMonitor/AlarmHigh"));
  monitor.set_alarm_high(std::nullopt);
  monitor.set_alarm_delay(Duration(5000));
  monitor.set_enabled(true);
  monitor.set_alarm_state(symbol_list::ALARM_STATE::WarnHigh);
  // A second get_or_create finds the existing monitor, so WarnHigh set through the first view is
  // still there.
  EXPECT_EQ(control.get_alarm_monitor().get_or_create().get_alarm_state().get(), symbol_list::ALARM_STATE::WarnHigh)
      << "a second get_or_create keeps the monitor";
  EXPECT_EQ(tree().get_variable("T/AlarmMonitor/AlarmDelay").get_value(), Value(Duration(5000)));

  // A removed function: every accessor of the view fails, also with an empty optional.
  tree().remove_domain("T");
  // Setters fail after removal even when they are only clearing, and so does the view on the
  // nested monitor.
  EXPECT_THROW(control.set_sp(std::nullopt), std::bad_weak_ptr);
  EXPECT_THROW(control.get_pv(), std::bad_weak_ptr);
  EXPECT_THROW(monitor.set_alarm_low(std::nullopt), std::bad_weak_ptr);
}

TEST_F(UnitFunctionPatternTest, WrappingChecksTheKind) {
  Domain& lid = tree().put_domain("Door", LidDoorFunction("Door").get_domain(), std::nullopt);
  Domain& unit = tree().put_domain("Unit", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  Domain& control = tree().put_domain("T", ControlFunction<double>("T").get_domain(), std::nullopt);
  // The generic Function view accepts any function kind, including the lid door and the control
  // function.
  EXPECT_NO_THROW(Function{lid});
  EXPECT_NO_THROW(Function{control});
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Function{unit}; }), "Inapplicable pattern: common.Function");
  // ControlFunction checks the Function pattern first, so a unit domain is rejected with the
  // Function message.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { ControlFunction<double>{unit}; }),
            "Inapplicable pattern: common.Function");
  // The lid door passes the Function check but fails the ControlFunction check.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { ControlFunction<double>{lid}; }),
            "Inapplicable pattern: common.ControlFunction");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { AlarmMonitor<double>{lid}; }),
            "Inapplicable pattern: common.AlarmMonitor");
  // A child named AlarmMonitor with pattern ANY is present. get_alarm_monitor checks an existing
  // child's pattern and rejects this one.
  control.put_domain("AlarmMonitor", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { ControlFunction<double>(control).get_alarm_monitor(); }),
            "Inapplicable pattern: common.AlarmMonitor");
}

TEST_F(UnitFunctionPatternTest, ValueViewKeepsTheStoredType) {
  Domain& domain = tree().put_domain("T", ControlFunction<double>("T").get_domain(), std::nullopt);
  ControlFunction<Value> view(domain);
  EXPECT_EQ(view.get_pv().get(), Value(0.0));
  int calls = 0;
  domain.get_variable("PV").insert_on_changed("watch", [&](const Variable&, const Value&) { ++calls; });
  // A float sent to a double PV throws BadValueTypeException. The stored value stays at 0.0 and no
  // watcher runs.
  EXPECT_EQ(error_of<BadValueTypeException>([&] { view.set_pv(Value(41.0f)); }), "Bad value type.");
  EXPECT_EQ(domain.get_variable("PV").get_value(), Value(0.0));
  EXPECT_EQ(calls, 0);
  view.set_pv(Value(41.5));
  EXPECT_EQ(ControlFunction<double>(domain).get_pv().get(), 41.5);
  // A set point created through the untyped view takes the given value's type.
  view.set_sp(Value(40.0));
  EXPECT_EQ(ControlFunction<double>(domain).get_sp()->get(), 40.0);
  AlarmMonitor<Value> monitor = view.get_alarm_monitor().get_or_create();
  monitor.set_warn_low(Value(30.0));
  // The untyped monitor view writes values that a double-typed view then reads.
  EXPECT_EQ(AlarmMonitor<double>(domain.get_domain("AlarmMonitor")).get_warn_low()->get(), 30.0);
}

TEST_F(UnitFunctionPatternTest, FunctionsCountAndCopyWholeSubtrees) {
  Functions functions = stored_functions();
  // A new Functions collection holds only its counter, at 0, placed last with order 2147483647.
  EXPECT_EQ(document_of(Functions().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Collection[common.Function]"},
    "/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));

  ControlFunction<double> argument("Temperature");
  Functions sub = argument.get_functions().get_or_create();
  sub.put_function("Timer", TimerFunction("Timer"));
  // put_function copies the argument's whole subtree, including its nested Functions collection
  // and the Timer inside it. The counter goes to 1.
  Function stored = functions.put_function("Temperature", argument);
  EXPECT_EQ(version_of(functions.get_domain()), 1);
  argument.set_pv(12.0);
  sub.remove_function("Timer");
  // Changes made to the argument after the put do not reach the stored copy.
  EXPECT_EQ(ControlFunction<double>(stored.get_domain()).get_pv().get(), 0.0) << "the stored copy is independent";
  Function timer = (*stored.get_functions()).get_function("Timer");
  EXPECT_EQ(timer.get_domain().get_pattern_type(), pattern_type::TIMER_FUNCTION);
  // Stored elements take order 1073741823.
  EXPECT_EQ(order_of(tree().get_domain("Functions"), "Temperature"), 1073741823);

  // Trace of the counter: the removal gives 2. The removal of the now-missing name throws
  // PathNotFoundException yet still bumps it to 3.
  functions.remove_function("Temperature");
  EXPECT_EQ(version_of(functions.get_domain()), 2);
  EXPECT_THROW(stored.get_item_name(), std::bad_weak_ptr);
  EXPECT_THROW(functions.remove_function("Temperature"), PathNotFoundException);
  EXPECT_EQ(version_of(functions.get_domain()), 3);

  // Sets the counter directly to the largest int32 value. The next put wraps it to -2147483648.
  tree().get_domain("Functions").get_variable("DomainVersion").set_value(Value(std::int32_t{2147483647}), CALLBACK_RESTRAIN::NONE,
                                                                          false);
  functions.put_function("A", Function("A"));
  EXPECT_EQ(version_of(functions.get_domain()), -2147483648);

  // Each call that uses the reserved counter name throws invalid_argument, and none of them bumps
  // the counter.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { functions.put_function("DomainVersion", Function("x")); },
           [&] { functions.put_typed_function("DomainVersion", make_function_with_value("x")); },
           [&] { functions.remove_function("DomainVersion"); }}) {
    EXPECT_EQ(error_of<std::invalid_argument>(attempt), "Invalid collection element name: DomainVersion");
  }
  EXPECT_EQ(version_of(functions.get_domain()), -2147483648);
}

TEST_F(UnitFunctionPatternTest, TypedFunctionsAndIteration) {
  Functions functions = stored_functions();
  // put_typed_function returns a ControlFunction<double> view on the stored copy, so writes
  // through it are seen by later lookups.
  ControlFunction<double> temperature = functions.put_typed_function("Temperature", make_function_with_value("Temperature"));
  temperature.set_pv(37.0);
  EXPECT_EQ(functions.get_typed_function("Temperature").get_pv().get(), 37.0);
  // The static overload finds the same element as the member call.
  EXPECT_EQ(Functions::get_typed_function(functions, "Temperature").get_pv().get(), 37.0);
  functions.put_function("Door", LidDoorFunction("Door"));
  // Without a template argument, get_typed_function checks for a control function and rejects the
  // lid door. Naming LidDoorFunction as the argument accepts it.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { functions.get_typed_function("Door"); }),
            "Inapplicable pattern: common.ControlFunction");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Functions::get_typed_function(functions, "Door"); }),
            "Inapplicable pattern: common.ControlFunction");
  EXPECT_NO_THROW(functions.get_typed_function<LidDoorFunction>("Door"));
  // A missing name throws PathNotFoundException from both overloads.
  EXPECT_THROW(functions.get_typed_function("Missing"), PathNotFoundException);
  EXPECT_THROW(Functions::get_typed_function(functions, "Missing"), PathNotFoundException);

  Domain& domain = functions.get_domain();
  // Adds a non-function child domain and a loose variable beside the functions.
  domain.put_domain("Location", Domain(pattern_type::LOCATION, "", std::nullopt), 1073741823);
  domain.put_variable("Loose", Variable(Value(1.0), ""), std::nullopt);
  std::vector<std::string> names;
  // Iteration visits only the two function domains, in name order, and skips the Location domain,
  // the loose variable and the counter.
  for (Function function : functions) {
    names.push_back(function.get_item_name().get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Door", "Temperature"}));
  // get_function on a non-function domain fails the pattern check. On a variable it throws
  // std::bad_cast.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { functions.get_function("Location"); }),
            "Inapplicable pattern: common.Function");
  EXPECT_THROW(functions.get_function("Loose"), std::bad_cast);
  // has_function is true for any child domain, even one that is not a function, and false for the
  // counter variable.
  EXPECT_TRUE(functions.has_function("Location"));
  EXPECT_FALSE(functions.has_function("DomainVersion"));
}

} // namespace
} // namespace kx::information_model::pattern::unit
