/*
 * Tests the Component view and the Components collection view over domains held in an information
 * tree. Each test compares serialized documents with expected JSON and reads back values written
 * through views. The fixture owns a model whose root is a device-pattern domain. Its helpers store
 * a default element in that tree and return a view bound to the stored domain, so writes through
 * the view show up in tree(). The tests cover which pattern types a wrap accepts, how accessors
 * fail on missing, mistyped or removed children, and optional children created on first request.
 * They also cover vendor recurring tasks and how the collection's DomainVersion counter moves on
 * each put, removal and failure, including int32 wrap-around.
 */
#include "kx/information_model/pattern/component/component.hpp"
#include "kx/information_model/pattern/component/components.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern::component {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::rebased;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 26;

// Expected document of a default-built Component. Tests patch single entries of it for variants
// and rebase it under a stored path. None of the optional children appear here.
const char* const NEW_COMPONENT = R"({
  "/": {"type": "domain", "patternType": "common.Component"},
  "/ItemName": {"type": "variable", "valueType": "string", "value": ""},
  "/AggregateOperationalReadiness": {"type": "variable", "valueType": "symbollist/common.OperationalReadiness", "value": "DontCare"},
  "/OperationalReadiness": {"type": "variable", "valueType": "symbollist/common.OperationalReadiness", "value": "DontCare"},
  "/General": {"type": "domain", "patternType": "common.Any"},
  "/VendorRecurringTasks": {"type": "domain", "patternType": "common.Any"}})";

class ComponentPatternTest : public ::testing::Test {
protected:
  // A device-pattern root accepts any child domains, so tests can put components, collections and
  // plain domains directly under it.
  ComponentPatternTest() : model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  // The view wraps the domain returned by put_domain, which is the one the tree holds, not the
  // temporary default. Writes through the returned Component therefore land under Board.
  Component stored_component() { return Component(tree().put_domain("Board", Component().get_domain(), std::nullopt)); }
  Domain& stored_collection() { return tree().put_domain("Components", Components().get_domain(), std::nullopt); }
  InformationModel model;
};

TEST_F(ComponentPatternTest, NewComponentDocuments) {
  Component component;
  EXPECT_EQ(document_of(component.get_domain(), DOCUMENT), json::parse(NEW_COMPONENT));
  EXPECT_EQ(component.get_domain().get_description(), "");
  EXPECT_FALSE(component.get_domain().get_identity().has_value());
  // The optional children answer "no value" without adding a domain. The document is compared
  // again after these calls to prove that nothing was added.
  EXPECT_FALSE(component.get_components().has_value());
  EXPECT_FALSE(component.get_service_information().has_value());
  EXPECT_FALSE(component.get_software_update().has_value());
  EXPECT_FALSE(component.get_preventive_maintenance().has_value());
  EXPECT_EQ(document_of(component.get_domain(), DOCUMENT), json::parse(NEW_COMPONENT)) << "the getters create nothing";

  // The device variant differs from the default document only in the root pattern type and the
  // item name, so two patched entries are enough.
  json device = json::parse(NEW_COMPONENT);
  device["/"]["patternType"] = "common.Device";
  device["/ItemName"]["value"] = "Display";
  EXPECT_EQ(document_of(Component("Display", pattern_type::DEVICE, std::nullopt).get_domain(), DOCUMENT), device);
  // With std::nullopt as the third argument the domain gets no identity, whichever of the accepted
  // pattern types is passed.
  EXPECT_FALSE(Component("Display", pattern_type::COMPONENT, std::nullopt).get_domain().get_identity().has_value());
}

TEST_F(ComponentPatternTest, WrapAcceptsComponentTypesOnly) {
  Domain& device = tree().put_domain("Device", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt);
  // A device domain is accepted as a Component. The unit pattern below is refused, and the message
  // names the pattern that was wanted.
  EXPECT_NO_THROW(Component{device});
  Domain& unit = tree().put_domain("Unit", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Component{unit}; }), "Inapplicable pattern: common.Component");

  // Children are not examined by the wrap; a missing one shows in its accessor.
  Component bare(device);
  EXPECT_THROW(bare.get_item_name(), PathNotFoundException);
  EXPECT_THROW(bare.set_operational_readiness(symbol_list::OPERATIONAL_READINESS::Good), PathNotFoundException);
  EXPECT_THROW(bare.get_general_information(), PathNotFoundException);
  EXPECT_THROW(bare.has_vendor_recurring_task("Task"), PathNotFoundException);
  // A domain under the variable's name makes the item-name accessor fail with std::bad_cast rather
  // than PathNotFoundException.
  device.put_domain("ItemName", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_THROW(bare.get_item_name(), std::bad_cast);
  // An Any domain named Components is found, but wrapping it as the component collection refuses
  // its pattern type.
  device.put_domain("Components", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { bare.get_components(); }),
            "Inapplicable pattern: common.Collection[common.Component]");
}

TEST_F(ComponentPatternTest, SettersWriteOneChildWithNotification) {
  Component component = stored_component();
  std::vector<Value> previous;
  // The watch records the value each change replaces, so its length also counts the notifications.
  tree().get_variable("Board/OperationalReadiness").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  component.set_operational_readiness(symbol_list::OPERATIONAL_READINESS::Bad);
  EXPECT_EQ(tree().get_variable("Board/OperationalReadiness").get_value(), Value(SymbolInfo(symbol_list::OPERATIONAL_READINESS::Bad)));
  // Exactly one notification fired, and it carried the default DontCare that the setter replaced.
  EXPECT_EQ(previous, std::vector<Value>{Value(SymbolInfo(symbol_list::OPERATIONAL_READINESS::DontCare))});
  // The two readiness variables are independent, so setting one leaves the other at its default,
  // and vice versa below.
  EXPECT_EQ(component.get_aggregate_operational_readiness().get(), symbol_list::OPERATIONAL_READINESS::DontCare);
  component.set_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS::Marginal);
  EXPECT_EQ(component.get_operational_readiness().get(), symbol_list::OPERATIONAL_READINESS::Bad);
  EXPECT_EQ(component.get_aggregate_operational_readiness().get(), symbol_list::OPERATIONAL_READINESS::Marginal);

  component.set_item_name("Display");
  EXPECT_EQ(component.get_item_name().get(), "Display");
  EXPECT_TRUE(tree().has_domain("Board")) << "the item name is not the stored name";

  // A child of another type or list keeps its value.
  Domain& board = tree().get_domain("Board");
  // The replacement holds a symbol from another list, QUALIFICATION_STATUS, so the readiness
  // setter meets a wrong value type.
  board.put_variable("AggregateOperationalReadiness", Variable(Value(SymbolInfo(symbol_list::QUALIFICATION_STATUS::Qualified)), ""),
                     std::nullopt);
  board.put_variable("ItemName", Variable(Value(std::int32_t{1}), ""), std::nullopt);
  // Both setters throw BadValueTypeException instead of overwriting the mistyped variable. The
  // next checks confirm that the foreign values survive.
  EXPECT_THROW(component.set_aggregate_operational_readiness(symbol_list::OPERATIONAL_READINESS::Good), BadValueTypeException);
  EXPECT_THROW(component.set_item_name("x"), BadValueTypeException);
  EXPECT_EQ(board.get_variable("AggregateOperationalReadiness").get_value(),
            Value(SymbolInfo(symbol_list::QUALIFICATION_STATUS::Qualified)));
  EXPECT_EQ(board.get_variable("ItemName").get_value(), Value(std::int32_t{1}));
}

TEST_F(ComponentPatternTest, OptionalChildrenAppearWhenFirstAskedFor) {
  Component component = stored_component();
  component.get_service_information().get_or_create();
  EXPECT_TRUE(component.get_service_information().has_value());
  // A second get_or_create finds the existing domain. The expected document below holds a single
  // ServiceInformation entry.
  component.get_service_information().get_or_create();
  component.get_software_update().get_or_create();
  component.get_preventive_maintenance().get_or_create();
  Optional<Components> created = component.get_components();
  // A new Components collection starts with its DomainVersion counter at 0.
  EXPECT_EQ(version_of(created.get_or_create().get_domain()), 0);
  // ServiceInformation appears as a bare Any domain, while SoftwareUpdate and
  // PreventiveMaintenance bring along their default children.
  json expected = rebased(json::parse(NEW_COMPONENT), "/Board");
  expected.update(rebased(document_of(SoftwareUpdate().get_domain(), DOCUMENT), "/Board/SoftwareUpdate"));
  expected.update(rebased(document_of(PreventiveMaintenance().get_domain(), DOCUMENT), "/Board/PreventiveMaintenance"));
  expected["/Board/ServiceInformation"] = json::parse(R"({"type": "domain", "patternType": "common.Any"})");
  expected["/Board/Components"] = json::parse(R"({"type": "domain", "patternType": "common.Collection[common.Component]"})");
  // The counter is stored with order 2147483647, the largest int32 value.
  expected["/Board/Components/DomainVersion"] = json::parse(R"({"type": "variable", "valueType": "int", "value": 0, "order": 2147483647})");
  EXPECT_EQ(document_of(tree().get_domain("Board"), DOCUMENT), expected);

  // Binding a view adds a missing counter.
  tree().get_domain("Board/Components").remove_variable("DomainVersion");
  // Asking for the collection again, after its counter was removed, puts a fresh counter back at
  // 0.
  Optional<Components> components = component.get_components();
  EXPECT_TRUE(components.has_value());
  EXPECT_EQ(version_of(tree().get_domain("Board/Components")), 0);

  // A view on a removed component.
  tree().remove_domain("Board");
  // The view reaches its domain through a weak pointer. Once Board is removed, both optional and
  // mandatory accessors throw std::bad_weak_ptr.
  EXPECT_THROW(component.get_service_information(), std::bad_weak_ptr);
  EXPECT_THROW(component.get_item_name(), std::bad_weak_ptr);
}

TEST_F(ComponentPatternTest, VendorRecurringTasksHaveNoCounter) {
  Component component = stored_component();
  RecurringTask first;
  first.set_enabled(true);
  component.put_vendor_recurring_task("Calibration", first);
  // A second put under an existing name replaces the stored task. The default copy has enabled
  // false, which the next checks rely on.
  RecurringTask second = component.put_vendor_recurring_task("Calibration", RecurringTask());
  EXPECT_TRUE(component.has_vendor_recurring_task("Calibration"));
  EXPECT_FALSE(component.has_vendor_recurring_task("Cleaning"));
  EXPECT_FALSE(component.get_vendor_recurring_task("Calibration").get_enabled().get()) << "the second copy replaced the first";
  second.set_enabled(true);
  EXPECT_TRUE(component.get_vendor_recurring_task("Calibration").get_enabled().get()) << "the returned view is on the stored copy";
  // The cast selects the const overload of vendor_recurring_tasks. The tests then show the domain
  // holds just one task, has no counter and keeps the Any pattern.
  const Domain& tasks = static_cast<const Component&>(component).vendor_recurring_tasks();
  EXPECT_EQ(tasks.get_children().size(), 1u);
  EXPECT_FALSE(tasks.has_variable("DomainVersion"));
  EXPECT_EQ(tasks.get_pattern_type(), pattern_type::ANY);

  // A Component placed directly in the task domain is found by name, but wrapping it as a
  // RecurringTask refuses its pattern.
  component.vendor_recurring_tasks().put_domain("Board", Component().get_domain(), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { component.get_vendor_recurring_task("Board"); }),
            "Inapplicable pattern: common.RecurringTask");
  EXPECT_THROW(component.get_vendor_recurring_task("Cleaning"), PathNotFoundException);
  EXPECT_THROW(component.remove_vendor_recurring_task("Cleaning"), PathNotFoundException);
  component.remove_vendor_recurring_task("Calibration");
  EXPECT_FALSE(component.has_vendor_recurring_task("Calibration"));
  // An empty name is rejected with std::invalid_argument even by has, before any lookup.
  EXPECT_THROW(component.has_vendor_recurring_task(""), std::invalid_argument);
}

TEST_F(ComponentPatternTest, ComponentsCountPutsAndRemovals) {
  EXPECT_EQ(document_of(Components().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "patternType": "common.Collection[common.Component]"},
    "/DomainVersion": {"type": "variable", "valueType": "int", "value": 0, "order": 2147483647}})"));

  Components components(stored_collection());
  Domain& collection = tree().get_domain("Components");
  std::vector<Value> previous;
  collection.get_variable("DomainVersion").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  Component own("Display", pattern_type::COMPONENT, std::nullopt);
  // These four calls take the counter from 0 to 4. Each one, replacement and removal included,
  // adds one and fires one notification, which is why the watch holds the values 0 to 3.
  Component stored = components.put_component("DisplayPCB", own);
  components.put_component("Flash", Component("Flash", pattern_type::DEVICE, std::nullopt));
  components.put_component("DisplayPCB", Component("Replaced", pattern_type::COMPONENT, std::nullopt));
  components.remove_component("Flash");
  EXPECT_EQ(version_of(collection), 4);
  EXPECT_EQ(previous, (std::vector<Value>{Value(0), Value(1), Value(2), Value(3)}));
  EXPECT_FALSE(components.has_component("Flash"));
  EXPECT_EQ(components.get_component("DisplayPCB").get_item_name().get(), "Replaced");
  // Elements put through the collection carry order 1073741823, while the counter carries
  // 2147483647.
  EXPECT_EQ(collection.get_domain("DisplayPCB").get_order(), 1073741823);

  // The stored element is a copy; the returned view reaches it.
  Component display = components.put_component("Display", own);
  // The change to own made after the put does not reach the stored element. A write through the
  // returned view does reach it. This fifth put raises the counter to 5.
  own.set_item_name("changed");
  EXPECT_EQ(components.get_component("Display").get_item_name().get(), "Display");
  display.set_item_name("through the view");
  EXPECT_EQ(components.get_component("Display").get_item_name().get(), "through the view");
  EXPECT_EQ(version_of(collection), 5);

  // Refused, failing and odd keys: what each does to the counter and the elements.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::int32_t counted;
  };
  // The counter's own name is refused before counting. An absent removal and both empty keys are
  // counted once and then throw.
  const std::vector<Case> cases{
      {"counter name put", [&] { components.put_component("DomainVersion", Component()); }, 0},
      {"counter name removal", [&] { components.remove_component("DomainVersion"); }, 0},
      {"absent removal", [&] { components.remove_component("Absent"); }, 1},
      {"empty key put", [&] { components.put_component("", Component()); }, 1},
      {"empty key removal", [&] { components.remove_component(""); }, 1},
  };
  for (const auto& c : cases) {
    // Each case is measured from its own starting value, so the order of the cases does not
    // matter.
    const std::int32_t before = version_of(collection);
    EXPECT_ANY_THROW(c.call()) << c.what;
    EXPECT_EQ(version_of(collection), before + c.counted) << c.what;
  }
  EXPECT_EQ(error_of<std::invalid_argument>([&] { components.put_component("DomainVersion", Component()); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_THROW(components.remove_component("Absent"), PathNotFoundException);
  EXPECT_THROW(components.put_component("", Component()), std::invalid_argument);
  EXPECT_THROW(components.get_component("Absent"), PathNotFoundException);
  EXPECT_THROW(components.has_component(""), std::invalid_argument);
  EXPECT_TRUE(collection.has_variable("DomainVersion"));

  // A component of a type that is no component: counted, stored, then refused by the wrap.
  const std::int32_t before = version_of(collection);
  // The put counts and stores the unit-pattern element, then fails when wrapping it as a
  // Component. The exception leaves put after the tree has already changed.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>(
                [&] { components.put_component("Unit", Component("Unit", pattern_type::UNIT, std::nullopt)); }),
            "Inapplicable pattern: common.Component");
  EXPECT_EQ(version_of(collection), before + 1);
  EXPECT_TRUE(components.has_component("Unit"));
  EXPECT_THROW(components.get_component("Unit"), pattern_type::InapplicablePattern);

  // From 2147483647, one more count wraps to the int32 minimum. That minimum is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  collection.get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  components.remove_component("Unit");
  EXPECT_EQ(version_of(collection), -2147483647 - 1);
}

TEST_F(ComponentPatternTest, ComponentsWrapAndBrokenCounters) {
  Domain& bare = tree().put_domain("Bare", Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
  // A component collection without a counter gains one at 0 on wrap, with order 2147483647. A
  // counter that is already there is left at its value.
  Components wrapped(bare);
  EXPECT_EQ(version_of(bare), 0);
  EXPECT_EQ(bare.get_variable("DomainVersion").get_order(), 2147483647);
  bare.get_variable("DomainVersion") = Value(std::int32_t{7});
  Components again(bare);
  EXPECT_EQ(version_of(bare), 7) << "a wrap adds nothing to a counter that is there";

  // A refused wrap adds no counter to the domain.
  Domain& devices = tree().put_domain("Devices", Domain(pattern_type::COLLECTION_ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Components{devices}; }),
            "Inapplicable pattern: common.Collection[common.Component]");
  EXPECT_FALSE(devices.has_variable("DomainVersion"));

  wrapped.put_component("a", Component());
  // With the counter replaced by text, and below removed entirely, put and removal throw
  // BadValueTypeException or PathNotFoundException.
  bare.put_variable("DomainVersion", Variable(Value("text"), ""), 2147483647);
  EXPECT_THROW(wrapped.put_component("b", Component()), BadValueTypeException);
  EXPECT_THROW(wrapped.remove_component("a"), BadValueTypeException);
  bare.remove_variable("DomainVersion");
  EXPECT_THROW(wrapped.put_component("b", Component()), PathNotFoundException);
  EXPECT_THROW(wrapped.remove_component("a"), PathNotFoundException);
  // Neither the failing put stored "b" nor the failing removal dropped "a". This shows the counter
  // is read before the elements change.
  EXPECT_FALSE(wrapped.has_component("b"));
  EXPECT_TRUE(wrapped.has_component("a"));
}

} // namespace
} // namespace kx::information_model::pattern::component
