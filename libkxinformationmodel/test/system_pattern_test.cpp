/*
 * Tests the System pattern and its lookup of items by identity. The fixture copies a new System
 * domain into an InformationModel and wraps the stored tree in a System view, so tests edit the
 * tree directly and observe through the view. The tests cover the exact mandatory children of a
 * fresh system, setters and their listeners, and the optional Name. They also cover pattern checks
 * on the wrapped domain and its children, and get_item across the system root and the direct
 * elements of Devices and Units. The last test removes and rebuilds a unit and a device to show
 * that listeners registered on their names do not outlive them.
 */
#include "kx/information_model/pattern/system.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern {
namespace {

using component::Device;
using component::Devices;
using kx::information_model::test::document_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE|IDENTITY
constexpr std::uint32_t DOCUMENT = 262171;

// Only the mandatory children appear; Services holds just its DomainVersion variable.
const char* const NEW_SYSTEM = R"({
  "/": {"type": "domain", "description": "", "patternType": "common.System", "identity": "389acbd7-5b31-5b42-99f1-8007263bfb2f"},
  "/UVOVersion": {"type": "variable", "description": "", "valueType": "string", "value": "3.1.0"},
  "/Id": {"type": "variable", "description": "", "valueType": "string", "value": "sys"},
  "/IncarnationId": {"type": "variable", "description": "", "valueType": "string", "value": "inc"},
  "/Network": {"type": "domain", "description": "", "patternType": "common.Any"},
  "/Network/RemoteAccess": {"type": "domain", "description": "", "patternType": "common.Any"},
  "/Network/RemoteAccess/Services": {"type": "domain", "description": "", "patternType": "common.Collection[common.Any]"},
  "/Network/RemoteAccess/Services/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0,
                                                   "order": 2147483647}})";

// get_item finds this identity once the device built from demo and 0001 is stored.
const Identity DEMO_DEVICE("afa99b48-2059-5109-97f9-8fb274bdd08c");

// A system as the device service framework keeps it: stored in a model, used through a view.
class SystemPatternTest : public ::testing::Test {
protected:
  // model is declared before system and so is built first; system then wraps the model's stored
  // tree, not the temporary System.
  SystemPatternTest() : model(System("sys", "inc", "gw", "0001").get_domain(), nullptr), system(model.get_information_tree()) {}
  Domain& tree() { return model.get_information_tree(); }
  // get_or_create adds a Devices domain on first use, so calling devices() changes the tree.
  Devices devices() { return system.get_devices().get_or_create(); }
  InformationModel model;
  System system;
};

TEST_F(SystemPatternTest, NewSystemHoldsExactlyItsMandatoryChildren) {
  System fresh("sys", "inc", "gw", "0001");
  EXPECT_EQ(document_of(fresh.get_domain(), DOCUMENT), json::parse(NEW_SYSTEM));
  EXPECT_EQ(fresh.get_domain().get_identity(), Identity(pattern_type::SYSTEM, "gw", "0001"));
  EXPECT_FALSE(fresh.get_name().has_value());
  EXPECT_FALSE(fresh.get_devices().has_value());
  EXPECT_FALSE(fresh.get_units().has_value());
  EXPECT_FALSE(fresh.get_event_catalog().has_value());
  // Asking for optional children returns empty optionals without adding them to the domain.
  EXPECT_EQ(document_of(fresh.get_domain(), DOCUMENT), json::parse(NEW_SYSTEM)) << "the optional getters create nothing";
  EXPECT_EQ(document_of(tree(), DOCUMENT), json::parse(NEW_SYSTEM)) << "the model stores a copy";

  // A default System has empty Id and IncarnationId, and its identity is built from two empty
  // strings.
  json empty = json::parse(NEW_SYSTEM);
  empty["/Id"]["value"] = "";
  empty["/IncarnationId"]["value"] = "";
  empty["/"]["identity"] = Identity(pattern_type::SYSTEM, "", "").as_string();
  EXPECT_EQ(document_of(System().get_domain(), DOCUMENT), empty);

  // Services iterates no elements; its DomainVersion variable is not an element.
  EXPECT_EQ(system.get_network().get_remote_access().get_services().begin(),
            system.get_network().get_remote_access().get_services().end());
}

TEST_F(SystemPatternTest, SettersNotifyAndNameComesAndGoes) {
  std::vector<Value> previous;
  auto watch = [&](const Variable&, const Value& before) { previous.push_back(before); };
  tree().get_variable("Id").insert_on_changed("watch", watch);
  system.set_id("sys2");
  system.set_id("sys2");
  system.set_incarnation_id("inc2");
  system.set_uvo_version("3.2.0");
  EXPECT_EQ(system.get_id().get(), "sys2");
  EXPECT_EQ(system.get_incarnation_id().get(), "inc2");
  EXPECT_EQ(system.get_uvo_version().get(), "3.2.0");
  // Setting the same Id twice notifies twice, and each entry is the value held before the set.
  EXPECT_EQ(previous, (std::vector<Value>{Value("sys"), Value("sys2")})) << "an equal value notifies too";

  previous.clear();
  system.set_name("Lab gateway");
  ASSERT_TRUE(system.get_name().has_value());
  EXPECT_EQ(system.get_name()->get(), "Lab gateway");
  // The listener can only be attached once set_name has created the Name variable.
  tree().get_variable("Name").insert_on_changed("watch", watch);
  system.set_name("Lab 2");
  EXPECT_EQ(previous, std::vector<Value>{Value("Lab gateway")});
  // nullopt removes Name, a second removal is harmless, and neither removal notifies: previous
  // still holds one entry.
  system.set_name(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Name"));
  system.set_name(std::nullopt);
  EXPECT_FALSE(tree().has_variable("Name"));
  EXPECT_EQ(previous.size(), 1u);

  tree().put_variable("Id", Variable(Value(1), ""), std::nullopt);
  // With Id replaced by an int, set_id throws and the stored value stays 1.
  EXPECT_THROW(system.set_id("x"), BadValueTypeException);
  EXPECT_EQ(tree().get_variable("Id").get_value(), Value(1));
}

TEST_F(SystemPatternTest, WrapAndChildChecks) {
  Domain& device = tree().put_domain("Other", Device().get_domain(), std::nullopt);
  // A Device domain cannot be wrapped as a System.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { System{device}; }), "Inapplicable pattern: common.System");
  // This System domain has no children and no identity.
  System bare(tree().put_domain("Bare", Domain(pattern_type::SYSTEM, "", std::nullopt), std::nullopt));
  EXPECT_THROW(bare.get_network(), PathNotFoundException);
  EXPECT_THROW(bare.set_uvo_version("x"), PathNotFoundException);
  // Lookup needs the root's identity, and a domain without one matches nothing.
  EXPECT_THROW(bare.get_item(DEMO_DEVICE), IdentityNotFoundException) << "a domain without identity matches nothing";

  tree().put_domain("Network", Domain(pattern_type::PatternType("vendor.Box"), "", std::nullopt), std::nullopt);
  // Child getters check the child's pattern: a Network of pattern vendor.Box fails the common.Any
  // check.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { system.get_network(); }), "Inapplicable pattern: common.Any");
  tree().put_domain("EventCatalog", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // A plain common.Any domain is not accepted as the EventCatalog.
  EXPECT_THROW(system.get_event_catalog(), pattern_type::InapplicablePattern);
  tree().put_domain("Devices", Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
  // get_item checks Devices' pattern before searching, so a collection of components is refused.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { system.get_item(DEMO_DEVICE); }),
            "Inapplicable pattern: common.Collection[common.Device]");
  tree().remove_domain("Devices");
  tree().put_domain("Units", Domain(pattern_type::COLLECTION_DEVICE, "", std::nullopt), std::nullopt);
  // Units is checked too, even when no Devices domain exists.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { system.get_item(DEMO_DEVICE); }),
            "Inapplicable pattern: common.Collection[common.Unit]");

  Domain& gone = tree().put_domain("Gone", System().get_domain(), std::nullopt);
  System view(gone);
  tree().remove_domain("Gone");
  // The view on the removed domain has expired, so even get_item throws std::bad_weak_ptr.
  EXPECT_THROW(view.get_id(), std::bad_weak_ptr);
  EXPECT_THROW(view.get_item(DEMO_DEVICE), std::bad_weak_ptr);
}

TEST_F(SystemPatternTest, GetItemFindsUnitsWithoutDevices) {
  Optional<unit::Units> units = system.get_units();
  // get_or_create on Units adds the domain with a fixed description, then put_unit stores the
  // unit.
  units.get_or_create().put_unit("Unit1", unit::Unit("Chamber", "demo", "unit1"));
  EXPECT_EQ(tree().get_domain("Units").get_description(), "Contains the unit subtrees of the system.");
  EXPECT_FALSE(tree().has_domain("Devices"));
  const Identity chamber("3ddb32fc-b51b-5e67-a23e-abb37e117170");
  // A unit is found by identity without any Devices domain.
  EXPECT_EQ(&system.get_item(chamber), &tree().get_domain("Units/Unit1"));
  // The system's own identity returns the tree root itself.
  EXPECT_EQ(&system.get_item(*tree().get_identity()), &tree());

  // A device and a unit made from the same strings differ by the kind letter of their identities.
  devices().put_device("Device", Device("Chamber", "demo", "unit1"), 1073741823);
  // The device has the same strings, but the unit is still what this identity finds.
  EXPECT_EQ(&system.get_item(chamber), &tree().get_domain("Units/Unit1"));
  EXPECT_EQ(&system.get_item(Identity(pattern_type::DEVICE, "demo", "unit1")), &tree().get_domain("Devices/Device"));
  // DEMO_DEVICE was built from other strings, so no stored item matches it.
  EXPECT_THROW(system.get_item(DEMO_DEVICE), IdentityNotFoundException);
}

TEST_F(SystemPatternTest, GetItemFindsTheSystemAndItsDevices) {
  const Identity own = *tree().get_identity();
  EXPECT_EQ(&system.get_item(own), &tree());

  devices().put_device("Other", Device("Other device", "demo", "0002"), 1);
  devices().put_device("Device", Device("Demo device", "demo", "0001"), 1073741823);
  system.get_units().get_or_create().put_unit("Unit1", unit::Unit("Chamber", "demo", "unit1"));
  // The root is checked before the collections, so adding devices and units does not change what
  // its identity returns.
  EXPECT_EQ(&system.get_item(own), &tree()) << "the system comes first";
  EXPECT_EQ(&system.get_item(DEMO_DEVICE), &tree().get_domain("Devices/Device"));

  // Deeper items and elements that are no devices are not searched.
  Domain& device = tree().get_domain("Devices/Device");
  const Identity board_identity(pattern_type::COMPONENT, "demo", "board");
  // Components nested inside a device and non-device elements directly in Devices are not
  // searched.
  Device(device).get_components().get_or_create().put_component(
      "Board", component::Component("Board", pattern_type::COMPONENT, board_identity));
  tree().get_domain("Devices").put_domain("Loose", component::Component("Loose", pattern_type::COMPONENT,
                                                                         Identity(pattern_type::COMPONENT, "demo", "loose")),
                                          std::nullopt);
  const Identity absent("00000000-0000-0000-0000-000000000000");
  for (const Identity& identity : {board_identity, Identity(pattern_type::COMPONENT, "demo", "loose"), absent}) {
    // The message appends the identity's text form to "Identity not found: ".
    EXPECT_EQ(error_of<IdentityNotFoundException>([&] { system.get_item(identity); }), "Identity not found: " + identity.as_string());
  }
}

// A device service removes a unit and a device with the listeners on their names and builds them
// again; the typed listeners see the previous text.
TEST(SystemNameListeners, LeaveWithTheirUnitAndDevice) {
  System system;
  std::vector<std::string> heard;
  // build adds U1 and D1, sets their names to "first" and attaches "_OnUpdate" listeners that
  // record the tag, the previous text and the new text.
  const auto build = [&](const std::string& tag) {
    // put_unit and put_device return views of the stored elements, so names set through them land
    // in the tree.
    unit::Unit unit = system.get_units().get_or_create().put_unit(Name("U1"), unit::Unit("U1 unit", "a", "1"));
    unit.set_name(std::string("first"));
    Device device = system.get_devices().get_or_create().put_device(Name("D1"), Device("D1 device", "a", ""), 1);
    device.set_name(std::string("first"));
    for (auto [name, kind] : {std::pair<Var<std::string>, std::string>{*unit.get_name(), "unit"},
                              std::pair<Var<std::string>, std::string>{*device.get_name(), "device"}}) {
      name.insert_on_changed("_OnUpdate", [&heard, tag, kind = kind](const Var<std::string>& variable,
                                                                     const std::string& previous) {
        heard.push_back(tag + " " + kind + ": " + previous + " -> " + variable.get());
      });
    }
  };
  build("old");
  system.get_units()->get_unit(Name("U1")).set_name(std::string("second"));
  system.get_devices()->get_device(Name("D1")).set_name(std::string("second"));
  EXPECT_EQ(heard, (std::vector<std::string>{"old unit: first -> second", "old device: first -> second"}));

  // Removing a unit or device drops its subtree, so the old listeners must go with it.
  system.get_units()->remove_unit(Name("U1"));
  system.get_devices()->remove_device(Name("D1"));
  EXPECT_FALSE(system.get_units()->has_unit(Name("U1")));
  EXPECT_FALSE(system.get_devices()->has_device(Name("D1")));
  heard.clear();
  build("new");
  system.get_units()->get_unit(Name("U1")).set_name(std::string("third"));
  system.get_devices()->get_device(Name("D1")).set_name(std::string("third"));
  // Only "new" entries appear, so no listener from the first build survived the rebuild.
  EXPECT_EQ(heard, (std::vector<std::string>{"new unit: first -> third", "new device: first -> third"}));

  // On a variable that holds no text the listener refuses the previous value after the store.
  unit::Unit rebuilt = system.get_units()->get_unit(Name("U1"));
  // A string-typed view can register a listener on a symbol variable without error.
  Var<std::string>(rebuilt.get_unit_state().get_variable())
      .insert_on_changed("_OnUpdate", [](const Var<std::string>&, const std::string&) {});
  // The store happens before the listener converts the previous value, so the exception surfaces
  // from set_unit_state while the next line shows Paused was kept.
  EXPECT_THROW(rebuilt.set_unit_state(symbol_list::UNIT_STATE::Paused), BadValueTypeException);
  EXPECT_EQ(rebuilt.get_unit_state().get(), symbol_list::UNIT_STATE::Paused);
}

} // namespace
} // namespace kx::information_model::pattern
