/*
 * Checks the unit pattern wrappers (Unit, Units, General, Programming, ActiveProgram and the
 * optional Functions and EventCatalog) against a live information tree. The fixture owns a model
 * whose root is a system-pattern domain; helpers store a Units collection under "Units" and one
 * unit under "Units/Unit1". Most tests compare the output of document_of, filtered by SHAPE, with
 * JSON literals. Together they show four rules: wrapping a domain checks only its pattern type;
 * setters notify change callbacks; optional children appear only through get_or_create or
 * set_name; and every put or remove on a collection bumps its DomainVersion counter. Views of a
 * replaced or removed subtree throw std::bad_weak_ptr.
 */
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/pattern/unit/programming.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/identity.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::unit {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION | PATTERN_TYPE | VALUE_TYPE | VALUE | IDENTITY
constexpr std::uint32_t SHAPE = 262171;

// The document of a stored subtree with its keys relative to the subtree.
json relative_document_of(const Item& item, const std::string& prefix) {
  // Rewrites each key so that it is relative to the subtree root. Every key is assumed to start
  // with prefix, because the code only cuts off prefix.size() characters and never compares them.
  json result = json::object();
  const json document = document_of(item, SHAPE);
  for (const auto& [key, value] : document.items()) {
    // The key equal to prefix becomes "/". With prefix "/Units/Unit1", the key
    // "/Units/Unit1/General/Classes" becomes "/General/Classes".
    result[key == prefix ? "/" : key.substr(prefix.size())] = value;
  }
  return result;
}

// Expected document of Unit("Chamber", "demo", "unit1"), which has nine entries. The first
// argument becomes ItemName, UnitState starts at Off and AggregateAlarmState at Idle. The optional
// children Name, Functions, Programming and EventCatalog are absent, and only the root carries an
// identity.
const char* const NEW_UNIT = R"({
  "/": {"type": "domain", "description": "", "patternType": "common.Unit", "identity": "3ddb32fc-b51b-5e67-a23e-abb37e117170"},
  "/AssociatedDevices": {"type": "variable", "description": "", "valueType": "seq/absolutePath", "value": []},
  "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Chamber"},
  "/AggregateAlarmState": {"type": "variable", "description": "", "valueType": "symbollist/common.AggregateAlarmState", "value": "Idle"},
  "/UnitState": {"type": "variable", "description": "", "valueType": "symbollist/common.UnitState", "value": "Off"},
  "/General": {"type": "domain", "description": "", "patternType": "common.Any"},
  "/General/InstalledFunctions": {"type": "variable", "description": "", "valueType": "seq/path", "value": []},
  "/General/KeyFunctions": {"type": "variable", "description": "", "valueType": "seq/path", "value": []},
  "/General/Classes": {"type": "variable", "description": "", "valueType": "seq/string", "value": []}})";

// Expected document of a default ActiveProgram: State is Idle, Run and Name are empty and
// ProgramStartTime is the zero time point. None of the optional program or step variables are
// present, and the root has no identity.
const char* const NEW_ACTIVE_PROGRAM = R"({
  "/": {"type": "domain", "description": "", "patternType": "common.ActiveProgram"},
  "/State": {"type": "variable", "description": "", "valueType": "symbollist/common.ActiveProgramState", "value": "Idle"},
  "/Run": {"type": "variable", "description": "", "valueType": "path", "value": ""},
  "/Name": {"type": "variable", "description": "", "valueType": "string", "value": ""},
  "/ProgramStartTime": {"type": "variable", "description": "", "valueType": "dateTime", "value": "1970-01-01T00:00:00.000Z"}})";

// Each test gets a fresh model, so a tree built by one test never leaks into another.
class UnitPatternTest : public ::testing::Test {
protected:
  UnitPatternTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  // Copies the domain of a default Units into the tree under "Units" and wraps the stored copy,
  // not the temporary.
  Units stored_units() { return Units(tree().put_domain("Units", Units().get_domain(), std::nullopt)); }
  // Calls stored_units first, so each call puts the Units domain again before storing Unit1 in it.
  Unit stored_unit() { return stored_units().put_unit("Unit1", Unit("Chamber", "demo", "unit1")); }
  InformationModel model;
};

// The constructor builds only the mandatory children, and reading the optional ones must not add
// anything.
TEST_F(UnitPatternTest, NewUnitDocument) {
  Unit unit("Chamber", "demo", "unit1");
  const json document = document_of(unit.get_domain(), SHAPE);
  EXPECT_EQ(document, json::parse(NEW_UNIT));
  // Nine entries: the root, four variables, the General domain and its three sequence variables.
  EXPECT_EQ(document.size(), 9u);
  EXPECT_FALSE(unit.get_name().has_value());
  EXPECT_FALSE(unit.get_functions().has_value());
  EXPECT_FALSE(unit.get_programming().has_value());
  EXPECT_FALSE(unit.get_event_catalog().has_value());
  EXPECT_EQ(document_of(unit.get_domain(), SHAPE), json::parse(NEW_UNIT)) << "the optional getters create nothing";

  // A default unit is built from empty strings, so its identity is the one computed from the unit
  // pattern type and two empty strings.
  Unit empty;
  EXPECT_EQ(empty.get_item_name().get(), "");
  EXPECT_EQ(empty.get_domain().get_identity()->as_string(), "f339288f-52d2-54d4-918c-f5fa623f9337");
  EXPECT_EQ(*empty.get_domain().get_identity(), Identity(pattern_type::UNIT, "", ""));
  // The identity follows the two strings, not the item name; a device of the same strings differs.
  EXPECT_EQ(*Unit("Other", "demo", "unit1").get_domain().get_identity(), *unit.get_domain().get_identity());
  // The pattern type takes part in the identity, so a device identity built from the same two
  // strings is different.
  EXPECT_NE(Identity(pattern_type::DEVICE, "demo", "unit1"), *unit.get_domain().get_identity());
}

// Constructing a wrapper checks only the domain's pattern type. Children are looked up, and fail,
// only when an accessor reaches them.
TEST_F(UnitPatternTest, WrapChecksTheTypeOnly) {
  Domain& device = tree().put_domain("Device", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt);
  // The message names the pattern the wrapper expected, not the one the domain has.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Unit{device}; }), "Inapplicable pattern: common.Unit");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Units{device}; }),
            "Inapplicable pattern: common.Collection[common.Unit]");
  // General is the only wrapper here that accepts any pattern type, including a vendor type it has
  // never seen.
  EXPECT_NO_THROW(General{device}) << "General accepts any domain";
  Domain& odd = tree().put_domain("Odd", Domain(pattern_type::PatternType("vendor.Odd"), "", std::nullopt), std::nullopt);
  EXPECT_NO_THROW(General{odd});

  // A unit-typed domain with no children wraps without error, but each mandatory accessor or
  // setter then throws PathNotFoundException.
  Domain& bare = tree().put_domain("Bare", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  Unit unit(bare);
  EXPECT_THROW(unit.get_unit_state(), PathNotFoundException);
  EXPECT_THROW(unit.set_item_name("x"), PathNotFoundException);
  EXPECT_THROW(unit.get_general(), PathNotFoundException);
  // When a variable sits where the General domain belongs, the result is std::bad_cast rather than
  // InapplicablePattern, so the kind of child is checked before its pattern type.
  bare.put_variable("General", Variable(Value(true), ""), std::nullopt);
  EXPECT_THROW(unit.get_general(), std::bad_cast);

  // A present optional domain child of another type.
  bare.put_domain("Functions", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  bare.put_domain("Programming", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  bare.put_domain("EventCatalog", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { unit.get_functions(); }),
            "Inapplicable pattern: common.Collection[common.Function]");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { unit.get_programming(); }),
            "Inapplicable pattern: common.Programming");
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { unit.get_event_catalog(); }),
            "Inapplicable pattern: common.EventCatalog");
}

// Setters write on every call, even when the value is equal.
TEST_F(UnitPatternTest, SettersWriteEveryTimeWithNotification) {
  Unit unit = stored_unit();
  std::vector<Value> previous;
  // The callback receives the value held before each write.
  tree().get_variable("Units/Unit1/UnitState").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  // The first write changes Off to Idle. The second write stores Idle again and still fires the
  // callback, so previous ends as {Off, Idle}.
  unit.set_unit_state(symbol_list::UNIT_STATE::Idle);
  const TimePoint first = unit.get_unit_state().get_timestamp();
  const TimePoint modified = unit.get_unit_state().get_modified_timestamp();
  unit.set_unit_state(symbol_list::UNIT_STATE::Idle);
  EXPECT_EQ(previous, (std::vector<Value>{Value(SymbolInfo(symbol_list::UNIT_STATE::Off)),
                                          Value(SymbolInfo(symbol_list::UNIT_STATE::Idle))}));
  // The plain timestamp moves with each write; EXPECT_GE allows for a clock that has not advanced.
  // The modified timestamp stays where the first change set it.
  EXPECT_GE(unit.get_unit_state().get_timestamp(), first);
  EXPECT_EQ(unit.get_unit_state().get_modified_timestamp(), modified) << "an equal value is no modification";

  unit.set_aggregate_alarm_state(symbol_list::AGGREGATE_ALARM_STATE::Alarm);
  unit.set_item_name("Chamber 2");
  const AbsolutePath device(Identity(pattern_type::DEVICE, "demo", "dev"), pattern_type::DEVICE, Path(""));
  unit.set_associated_devices({device});
  General general = unit.get_general();
  // Relative paths are stored as given, with no resolution against the tree.
  general.set_installed_functions({Path("../Functions/Temperature")});
  general.set_key_functions({Path("../Functions/Temperature"), Path("../Programming/ActiveProgram")});
  general.set_classes({"incubator"});

  // The expected document is NEW_UNIT with only the written values replaced, so nothing else may
  // change.
  json expected = json::parse(NEW_UNIT);
  expected["/ItemName"]["value"] = "Chamber 2";
  expected["/UnitState"]["value"] = "Idle";
  expected["/AggregateAlarmState"]["value"] = "Alarm";
  expected["/AssociatedDevices"]["value"] = json::array({device.as_string()});
  expected["/General/InstalledFunctions"]["value"] = json::array({"../Functions/Temperature"});
  expected["/General/KeyFunctions"]["value"] = json::array({"../Functions/Temperature", "../Programming/ActiveProgram"});
  expected["/General/Classes"]["value"] = json::array({"incubator"});
  // The unit is stored under /Units/Unit1, so keys are made relative before comparing with
  // NEW_UNIT.
  EXPECT_EQ(relative_document_of(unit.get_domain(), "/Units/Unit1"), expected);

  // A child replaced by one of another type or list refuses the write and keeps its value.
  Domain& domain = unit.get_domain();
  // Replacing UnitState with a symbol from another list makes the setter throw
  // BadValueTypeException, and the old value stays in place.
  domain.put_variable("UnitState", Variable(Value(SymbolInfo(symbol_list::STATE::On)), ""), std::nullopt);
  EXPECT_THROW(unit.set_unit_state(symbol_list::UNIT_STATE::Done), BadValueTypeException);
  EXPECT_EQ(domain.get_variable("UnitState").get_value(), Value(SymbolInfo(symbol_list::STATE::On)));
}

// Name is optional: set_name creates it, and passing nullopt removes it.
TEST_F(UnitPatternTest, NameAppearsAndGoesThroughItsSetter) {
  Unit unit = stored_unit();
  // The created variable has an empty description.
  unit.set_name("Left chamber");
  Variable& name = unit.get_domain().get_variable("Name");
  EXPECT_EQ(name.get_value(), Value("Left chamber"));
  EXPECT_EQ(name.get_description(), "");
  std::vector<Value> previous;
  name.insert_on_changed("watch", [&](const Variable&, const Value& before) { previous.push_back(before); });
  // An equal value is still written, so the callback fires once with the old value.
  unit.set_name("Left chamber");
  EXPECT_EQ(previous, std::vector<Value>{Value("Left chamber")}) << "an equal value is written too";
  unit.set_name(std::nullopt);
  EXPECT_FALSE(unit.get_domain().has_variable("Name"));
  // Removing a Name that is already absent does not throw.
  EXPECT_NO_THROW(unit.set_name(std::nullopt));
  EXPECT_FALSE(unit.get_name().has_value());
}

TEST_F(UnitPatternTest, OptionalDomainsAreCreatedThroughTheirAccessors) {
  Unit unit = stored_unit();
  // get_or_create on Functions creates a collection whose counter starts at 0.
  Functions functions = unit.get_functions().get_or_create();
  EXPECT_EQ(version_of(functions.get_domain()), 0);
  Programming programming = unit.get_programming().get_or_create();
  EventCatalog catalog = unit.get_event_catalog().get_or_create();
  EXPECT_TRUE(unit.get_functions().has_value());
  EXPECT_TRUE(unit.get_programming().has_value());
  // Creating Programming also creates its ActiveProgram, in state Idle.
  EXPECT_EQ(programming.get_active_program().get_state().get(), symbol_list::ACTIVE_PROGRAM_STATE::Idle);
  EXPECT_EQ(catalog.get_domain().get_pattern_type(), pattern_type::EVENT_CATALOG);
  // A second get_or_create keeps what is there.
  programming.get_active_program().set_name("PCR");
  // The second get_or_create returns the existing subtree, so the name written before is still
  // there.
  EXPECT_EQ(unit.get_programming().get_or_create().get_active_program().get_name().get(), "PCR");
}

TEST_F(UnitPatternTest, UnitsCountEveryPutAndRemove) {
  // A standalone Units is just its root plus a DomainVersion counter at 0. The counter's order is
  // the largest int32 value.
  Units owning;
  EXPECT_EQ(document_of(owning.get_domain(), SHAPE), json::parse(R"({
    "/": {"type": "domain", "description": "Contains the unit subtrees of the system.", "patternType": "common.Collection[common.Unit]"},
    "/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));

  Units units = stored_units();
  Unit argument("Chamber", "demo", "unit1");
  // put_unit stores a copy of the argument and returns a view of the stored copy; the counter goes
  // from 0 to 1.
  Unit stored = units.put_unit("Unit1", argument);
  EXPECT_EQ(version_of(units.get_domain()), 1);
  EXPECT_TRUE(units.has_unit("Unit1"));
  // has_unit never reports the counter's own name.
  EXPECT_FALSE(units.has_unit("DomainVersion"));
  EXPECT_FALSE(units.has_unit("Unit2"));
  // The element carries the element order, which the document does not show.
  const json document = relative_document_of(units.get_domain(), "/Units");
  EXPECT_FALSE(document["/Unit1"].contains("order"));
  EXPECT_EQ(document["/DomainVersion"]["order"], 2147483647);
  // The stored element keeps the identity computed from "demo" and "unit1".
  EXPECT_EQ(document["/Unit1"]["identity"], "3ddb32fc-b51b-5e67-a23e-abb37e117170");

  // The argument stays independent of the stored copy.
  argument.set_unit_state(symbol_list::UNIT_STATE::Error);
  EXPECT_EQ(stored.get_unit_state().get(), symbol_list::UNIT_STATE::Off);
  stored.set_unit_state(symbol_list::UNIT_STATE::Paused);
  EXPECT_EQ(units.get_unit("Unit1").get_unit_state().get(), symbol_list::UNIT_STATE::Paused);

  // Replacing gives a new subtree; views of the old one are gone.
  Unit replacement = units.put_unit("Unit1", Unit("Chamber", "demo", "unit1"));
  EXPECT_EQ(version_of(units.get_domain()), 2);
  EXPECT_THROW(stored.get_unit_state(), std::bad_weak_ptr);
  EXPECT_THROW(stored.get_name(), std::bad_weak_ptr);
  EXPECT_THROW(stored.set_name(std::nullopt), std::bad_weak_ptr);
  EXPECT_EQ(replacement.get_unit_state().get(), symbol_list::UNIT_STATE::Off);

  // remove_unit bumps the counter to 3 and invalidates the views of the removed subtree.
  units.remove_unit("Unit1");
  EXPECT_EQ(version_of(units.get_domain()), 3);
  EXPECT_THROW(replacement.get_item_name(), std::bad_weak_ptr);
  // Removing an absent name throws PathNotFoundException, yet the counter still moves to 4, so it
  // is bumped before the lookup fails.
  EXPECT_THROW(units.remove_unit("Unit1"), PathNotFoundException);
  EXPECT_EQ(version_of(units.get_domain()), 4) << "a remove of an absent name counts too";
  EXPECT_THROW(units.get_unit("Unit1"), PathNotFoundException);
}

// The counter is an int32 and wraps instead of failing. The collection refuses its own counter
// name as an element name.
TEST_F(UnitPatternTest, UnitsCounterWrapsAndRefusesItsOwnName) {
  Units units = stored_units();
  Variable& counter = units.get_domain().get_variable("DomainVersion");
  // The counter is set to 2147483647 directly, bypassing the collection.
  counter.set_value(Value(std::int32_t{2147483647}), CALLBACK_RESTRAIN::NONE, false);
  // One more put wraps the counter from 2147483647 to -2147483648.
  units.put_unit("Unit1", Unit());
  EXPECT_EQ(version_of(units.get_domain()), -2147483648);

  std::vector<Value> previous;
  counter.insert_on_changed("watch", [&](const Variable&, const Value& before) { previous.push_back(before); });
  // Both put and remove refuse the reserved name with std::invalid_argument before touching the
  // counter. The counter keeps its value, and no change callback fires.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { units.put_unit("DomainVersion", Unit()); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { units.remove_unit("DomainVersion"); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_EQ(version_of(units.get_domain()), -2147483648);
  EXPECT_TRUE(previous.empty());
  EXPECT_EQ(units.get_domain().get_variable("DomainVersion").get_value().get_type_info(),
            ValueTypeInfo(VALUE_TYPE::INT, false));

  // A counter that holds no int refuses before anything is stored.
  units.get_domain().put_variable("DomainVersion", Variable(Value("x"), ""), 2147483647);
  EXPECT_THROW(units.put_unit("Unit2", Unit()), BadValueTypeException);
  EXPECT_FALSE(units.has_unit("Unit2"));
}

TEST_F(UnitPatternTest, UnitsWrapAddsTheCounterAndIterationSkipsForeignChildren) {
  // A collection domain built without a counter gets DomainVersion at 0 when it is wrapped.
  Domain& domain = tree().put_domain("Units", Domain(pattern_type::COLLECTION_UNIT, "", std::nullopt), std::nullopt);
  // B is inserted before A, and both get the same order value.
  domain.put_domain("B", Unit("B", "demo", "b").get_domain(), 1073741823);
  domain.put_domain("Location", Domain(pattern_type::LOCATION, "", std::nullopt), 1073741823);
  domain.put_domain("A", Unit("A", "demo", "a").get_domain(), 1073741823);
  domain.put_variable("Loose", Variable(Value(true), ""), std::nullopt);
  Units units(domain);
  EXPECT_EQ(version_of(domain), 0);
  std::vector<std::string> names;
  // Iteration yields only children that are unit domains, skipping Location and the Loose
  // variable. A comes before B even though B was inserted first.
  for (Unit unit : units) {
    names.push_back(unit.get_item_name().get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  // has_unit checks only the name; get_unit then checks the pattern type and fails on Location.
  EXPECT_TRUE(units.has_unit("Location"));
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { units.get_unit("Location"); }),
            "Inapplicable pattern: common.Unit");
  // A variable under the asked-for name gives std::bad_cast.
  EXPECT_THROW(units.get_unit("Loose"), std::bad_cast);
}

TEST_F(UnitPatternTest, NewProgrammingHoldsANewActiveProgram) {
  // A new Programming contains exactly a new ActiveProgram under "ActiveProgram".
  EXPECT_EQ(document_of(ActiveProgram().get_domain(), SHAPE), json::parse(NEW_ACTIVE_PROGRAM));
  Programming programming;
  json expected = json::parse(R"({"/": {"type": "domain", "description": "", "patternType": "common.Programming"}})");
  const json program_document = json::parse(NEW_ACTIVE_PROGRAM);
  // Nests each program key under /ActiveProgram, for example "/State" becomes
  // "/ActiveProgram/State" and "/" becomes "/ActiveProgram".
  for (const auto& [key, value] : program_document.items()) {
    expected[key == "/" ? "/ActiveProgram" : "/ActiveProgram" + key] = value;
  }
  EXPECT_EQ(document_of(programming.get_domain(), SHAPE), expected);
  ActiveProgram program = programming.get_active_program();
  // All nine optional program and step getters read as absent without creating anything, which the
  // next comparison confirms.
  EXPECT_FALSE(program.get_program_path().has_value());
  EXPECT_FALSE(program.get_program_runtime().has_value());
  EXPECT_FALSE(program.get_program_duration().has_value());
  EXPECT_FALSE(program.get_total_steps().has_value());
  EXPECT_FALSE(program.get_step_index().has_value());
  EXPECT_FALSE(program.get_step_name().has_value());
  EXPECT_FALSE(program.get_step_start_time().has_value());
  EXPECT_FALSE(program.get_step_runtime().has_value());
  EXPECT_FALSE(program.get_step_duration().has_value());
  EXPECT_EQ(document_of(programming.get_domain(), SHAPE), expected) << "the optional getters create nothing";
}

} // namespace
} // namespace kx::information_model::pattern::unit
