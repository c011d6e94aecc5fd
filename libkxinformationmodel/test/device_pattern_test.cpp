/*
 * Tests the Device pattern and the Devices collection against a fresh InformationModel whose root
 * is a system domain. A Device is either built standalone, holding its own subtree, or stored in
 * the tree under Devices. In the second case it is a view whose writes reach the tree. The
 * expected documents are built by serialising default patterns and rebasing them under the child
 * names, so the literals hold only the device's own variables. The Devices tests also follow the
 * DomainVersion counter through successful and failing calls, including where a failure has
 * already bumped it.
 */
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/component/devices.hpp"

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

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE|IDENTITY
constexpr std::uint32_t DOCUMENT = 262171;

// Returns the paths stored in the key recurring task list under MaintenanceAndQualification. The
// registration tests compare them with paths relative to that domain, such as
// ../CustomRecurringTasks/Calibration.
std::vector<Path> key_tasks_of(Device& device) {
  return device.get_maintenance_and_qualification().get_key_recurring_tasks().get();
}

// Expected serialised form of Device("Demo device", "demo", "0001") without its three mandatory
// child domains; keys are paths relative to the device root, and the identity is the one the
// pattern derives from the two identity strings.
const char* const DEMO_DEVICE = R"({
  "/": {"type": "domain", "description": "", "patternType": "common.Device", "identity": "afa99b48-2059-5109-97f9-8fb274bdd08c"},
  "/ItemName": {"type": "variable", "description": "", "valueType": "string", "value": "Demo device"},
  "/AggregateOperationalReadiness": {"type": "variable", "description": "", "valueType": "symbollist/common.OperationalReadiness", "value": "DontCare"},
  "/OperationalReadiness": {"type": "variable", "description": "", "valueType": "symbollist/common.OperationalReadiness", "value": "DontCare"},
  "/General": {"type": "domain", "description": "", "patternType": "common.Any"},
  "/AssociatedUnits": {"type": "variable", "description": "", "valueType": "seq/absolutePath", "value": []},
  "/VendorRecurringTasks": {"type": "domain", "description": "", "patternType": "common.Collection[common.RecurringTask]"},
  "/CustomRecurringTasks": {"type": "domain", "description": "", "patternType": "common.Collection[common.RecurringTask]"}})";

// Merges in the default Location, Time and MaintenanceAndQualification documents rebased under
// their child names, so a change to those patterns' defaults needs no edit to the literal above.
json demo_device_document() {
  json expected = json::parse(DEMO_DEVICE);
  expected.update(rebased(document_of(Location().get_domain(), DOCUMENT), "/Location"));
  expected.update(rebased(document_of(Time().get_domain(), DOCUMENT), "/Time"));
  expected.update(rebased(document_of(MaintenanceAndQualification().get_domain(), DOCUMENT), "/MaintenanceAndQualification"));
  return expected;
}

class DevicePatternTest : public ::testing::Test {
protected:
  // Each test gets its own model, so trees, counters and callbacks never carry over between tests.
  DevicePatternTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {}
  Domain& tree() { return model.get_information_tree(); }
  // Wraps the domain that put_domain returns, not the default-built source, so later writes
  // through the Devices view land in the tree.
  Devices stored_devices() { return Devices(tree().put_domain("Devices", Devices().get_domain(), std::nullopt)); }
  // The order 1073741823 is the one DevicesOrderAndCount shows is left out of the document, so the
  // stored device serialises like a standalone one.
  Device stored_device() { return stored_devices().put_device("Device", Device("Demo device", "demo", "0001"), 1073741823); }
  InformationModel model;
};

TEST_F(DevicePatternTest, NewDeviceHasItsOwnChildrenAndIdentity) {
  Device device("Demo device", "demo", "0001");
  // A new device carries exactly the DEMO_DEVICE variables plus the three mandatory child domains,
  // and none of the optional ones.
  EXPECT_EQ(document_of(device.get_domain(), DOCUMENT), demo_device_document());
  EXPECT_FALSE(device.get_name().has_value());
  EXPECT_FALSE(device.get_contacts().has_value());
  EXPECT_FALSE(device.get_event_catalog().has_value());
  EXPECT_FALSE(device.get_components().has_value());
  // Repeating the comparison after calling the four optional getters shows that asking for an
  // absent optional child adds nothing to the tree.
  EXPECT_EQ(document_of(device.get_domain(), DOCUMENT), demo_device_document()) << "the optional getters create nothing";

  // Only the two identity strings make the identity.
  EXPECT_EQ(Device("Other name", "demo", "0001").get_domain().get_identity(), device.get_domain().get_identity());
  // Changing the second identity string alone gives a different identity.
  EXPECT_NE(Device("Demo device", "demo", "0002").get_domain().get_identity(), device.get_domain().get_identity());
  // A default device has the identity built from the DEVICE pattern type and two empty strings.
  EXPECT_EQ(Device().get_domain().get_identity(), Identity(pattern_type::DEVICE, "", ""));
  EXPECT_EQ(Device().get_item_name().get(), "");

  // The optional children appear through get-or-create as their default patterns.
  Device stored = stored_device();
  // get_or_create adds the child to the tree; the checks below expect each to equal its default
  // pattern rebased under the device.
  stored.get_contacts().get_or_create();
  stored.get_event_catalog().get_or_create();
  EXPECT_EQ(document_of(tree().get_domain("Devices/Device/Contacts"), DOCUMENT),
            rebased(document_of(Contacts().get_domain(), DOCUMENT), "/Devices/Device/Contacts"));
  EXPECT_EQ(document_of(tree().get_domain("Devices/Device/EventCatalog"), DOCUMENT),
            rebased(document_of(EventCatalog().get_domain(), DOCUMENT), "/Devices/Device/EventCatalog"));
}

// The Component check runs before the Device check: a UNIT domain fails naming common.Component,
// and a Component fails naming common.Device. A device domain passes both wrappers.
TEST_F(DevicePatternTest, WrapChecksComponentThenDevice) {
  Domain& unit = tree().put_domain("Unit", Domain(pattern_type::UNIT, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Device{unit}; }), "Inapplicable pattern: common.Component");
  Domain& component = tree().put_domain("Component", Component().get_domain(), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Device{component}; }), "Inapplicable pattern: common.Device");
  Domain& device = tree().put_domain("Device", Device().get_domain(), std::nullopt);
  EXPECT_NO_THROW(Device{device});
  EXPECT_NO_THROW(Component{device});

  // The mandatory children are looked up by their accessors.
  Domain& bare = tree().put_domain("Bare", Domain(pattern_type::DEVICE, "", std::nullopt), std::nullopt);
  // Wrapping checks only the pattern type, so a DEVICE domain with no children still wraps; the
  // children are looked up on each accessor call.
  Device view(bare);
  // A missing mandatory child surfaces as PathNotFoundException from the accessor, as do the task
  // calls that need a task collection.
  EXPECT_THROW(view.get_time(), PathNotFoundException);
  EXPECT_THROW(view.recurring_tasks(Device::CUSTOM), PathNotFoundException);
  EXPECT_THROW(view.register_recurring_task("Calibration", Device::CUSTOM), PathNotFoundException);
  bare.put_variable("Location", Variable(Value(1), ""), std::nullopt);
  // A variable under the child's name is found, but reading it as a domain throws std::bad_cast.
  EXPECT_THROW(view.get_location(), std::bad_cast);
  // Once a Location domain of the ANY pattern is present, the accessor finds it and rejects its
  // pattern.
  bare.put_domain("Location", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { view.get_location(); }), "Inapplicable pattern: common.Location");
  bare.put_domain("Contacts", Domain(pattern_type::ANY, "", std::nullopt), std::nullopt);
  // Optional children are checked the same way when present: a wrong pattern throws rather than
  // reading as absent.
  EXPECT_THROW(view.get_contacts(), pattern_type::InapplicablePattern);
}

TEST_F(DevicePatternTest, NameAndAssociatedUnits) {
  Device device = stored_device();
  Domain& stored = tree().get_domain("Devices/Device");
  // Setting no name removes the Name variable instead of storing an empty value.
  device.set_name(std::nullopt);
  EXPECT_FALSE(stored.has_variable("Name"));
  device.set_name("Incubator 3");
  Optional<Var<std::string>> name = device.get_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->get(), "Incubator 3");
  std::vector<Value> previous;
  // The watch sits on the existing Name variable, so it fires only if set_name writes into that
  // variable rather than replacing it. The single recorded "Incubator 3" shows the value was
  // updated in place.
  stored.get_variable("Name").insert_on_changed("watch", [&](const Variable&, const Value& before) { previous.push_back(before); });
  device.set_name("Incubator 4");
  EXPECT_EQ(previous, std::vector<Value>{Value("Incubator 3")});
  EXPECT_EQ(device.get_item_name().get(), "Demo device") << "the name is not the item name";
  device.set_name(std::nullopt);
  EXPECT_FALSE(stored.has_variable("Name"));
  EXPECT_FALSE(device.get_name().has_value());

  // Two arbitrary unit paths; only their round trip through the variable matters here.
  const std::vector<AbsolutePath> units{AbsolutePath("solvanta:///3ddb32fc-b51b-5e67-a23e-abb37e117170/v2/items/common.Unit/"),
                                        AbsolutePath("solvanta:///f339288f-52d2-54d4-918c-f5fa623f9337/v2/items/common.Unit/")};
  previous.clear();
  stored.get_variable("AssociatedUnits").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  device.set_associated_units(units);
  EXPECT_EQ(device.get_associated_units().get(), units);
  // The one recorded value is the empty list, showing AssociatedUnits started empty, as in
  // DEMO_DEVICE, and was updated in place.
  EXPECT_EQ(previous, std::vector<Value>{Value(std::vector<AbsolutePath>{})});

  // An int Name makes set_name throw BadValueTypeException and keep the value 1. The setter writes
  // into the existing variable rather than putting a new one.
  stored.put_variable("Name", Variable(Value(1), ""), std::nullopt);
  EXPECT_THROW(device.set_name("x"), BadValueTypeException);
  EXPECT_EQ(stored.get_variable("Name").get_value(), Value(1));
  // A sequence of relative Path counts as the wrong type for AssociatedUnits, whose values are
  // absolute paths.
  stored.put_variable("AssociatedUnits", Variable(Value(std::vector<Path>{}), ""), std::nullopt);
  EXPECT_THROW(device.set_associated_units(units), BadValueTypeException);
  EXPECT_EQ(stored.get_variable("AssociatedUnits").get_value(), Value(std::vector<Path>{}));
}

// Registration puts a default RecurringTask into the chosen collection and appends its path,
// relative to MaintenanceAndQualification, to the key list.
TEST_F(DevicePatternTest, RegisteredTasksBecomeKeyTasks) {
  // On a new device and on one stored in a tree the key paths read the same.
  Device owned("Demo device", "demo", "0001");
  Device stored = stored_device();
  // The same checks run on a standalone device and on one stored in the tree, so the relative key
  // paths do not depend on where the device sits.
  for (Device* device : {&owned, &stored}) {
    device->register_recurring_task("Calibration", Device::CUSTOM);
    EXPECT_EQ(key_tasks_of(*device), std::vector<Path>{Path("../CustomRecurringTasks/Calibration")});
    EXPECT_TRUE(device->has_recurring_task("Calibration", Device::CUSTOM));
    EXPECT_FALSE(device->has_recurring_task("Calibration", Device::VENDOR));
    const Domain& task = device->recurring_tasks(Device::CUSTOM).get_domain("Calibration");
    EXPECT_EQ(document_of(task, DOCUMENT), rebased(document_of(RecurringTask().get_domain(), DOCUMENT), task.get_path().as_string()));
    // The task collections get no DomainVersion counter, unlike Devices.
    EXPECT_FALSE(device->recurring_tasks(Device::CUSTOM).has_variable("DomainVersion"));
  }

  // Registering again replaces the task with a fresh one and appends a second equal entry.
  stored.get_recurring_task("Calibration", Device::CUSTOM).set_enabled(true);
  // Re-registering replaces the enabled task with a default one whose Enabled is false. It does
  // not remove the earlier key entry, so the list holds the path twice.
  stored.register_recurring_task("Calibration", Device::CUSTOM);
  EXPECT_FALSE(stored.get_recurring_task("Calibration", Device::CUSTOM).get_enabled().get());
  stored.register_recurring_task("Cleaning", Device::VENDOR);
  EXPECT_EQ(key_tasks_of(stored), (std::vector<Path>{Path("../CustomRecurringTasks/Calibration"),
                                                     Path("../CustomRecurringTasks/Calibration"),
                                                     Path("../VendorRecurringTasks/Cleaning")}));
  // Every value but CUSTOM selects the vendor's tasks.
  EXPECT_TRUE(stored.has_recurring_task("Cleaning", static_cast<Device::RecurringTaskType>(7)));

  // An invalid name changes nothing; a broken key list leaves the new task in place.
  const json before = document_of(tree().get_domain("Devices/Device"), DOCUMENT);
  // A name containing a separator is rejected with InvalidPathException before anything is
  // written; the whole device document is compared to prove it.
  EXPECT_EQ(error_of<InvalidPathException>([&] { stored.register_recurring_task("Bad/Name", Device::CUSTOM); }),
            "Invalid path: Bad/Name");
  EXPECT_EQ(document_of(tree().get_domain("Devices/Device"), DOCUMENT), before);
  Domain& qualification = tree().get_domain("Devices/Device/MaintenanceAndQualification");
  // A KeyRecurringTasks list of strings rejects the appended path with BadValueTypeException. The
  // task is put first, so it stays, and the list keeps its old value.
  qualification.put_variable("KeyRecurringTasks", Variable(Value(std::vector<std::string>{}), ""), std::nullopt);
  EXPECT_THROW(stored.register_recurring_task("Drying", Device::CUSTOM), BadValueTypeException);
  EXPECT_TRUE(stored.has_recurring_task("Drying", Device::CUSTOM));
  EXPECT_EQ(qualification.get_variable("KeyRecurringTasks").get_value(), Value(std::vector<std::string>{}));
  qualification.remove_variable("KeyRecurringTasks");
  // With the key list removed the append fails with PathNotFoundException, again after the task
  // has been put.
  EXPECT_THROW(stored.register_recurring_task("Sterilising", Device::VENDOR), PathNotFoundException);
  EXPECT_TRUE(stored.has_recurring_task("Sterilising", Device::VENDOR));
}

TEST_F(DevicePatternTest, RecurringTaskDomainsKeepNoCounter) {
  Device device = stored_device();
  RecurringTask own;
  // The returned RecurringTask is a view onto the stored copy; the argument stays a separate
  // object.
  RecurringTask stored = device.put_recurring_task("Calibration", own, Device::VENDOR);
  own.set_enabled(true);
  EXPECT_FALSE(device.get_recurring_task("Calibration", Device::VENDOR).get_enabled().get()) << "a copy is stored";
  stored.set_enabled(true);
  EXPECT_TRUE(device.get_recurring_task("Calibration", Device::VENDOR).get_enabled().get());
  // get_vendor_recurring_task reads the same VENDOR collection as get_recurring_task with
  // Device::VENDOR.
  EXPECT_TRUE(device.get_vendor_recurring_task("Calibration").get_enabled().get()) << "the component's vendor tasks are the same";
  // The same name can exist in both collections independently; removing the vendor one leaves the
  // custom one.
  device.put_recurring_task("Calibration", RecurringTask(), Device::CUSTOM);
  device.remove_recurring_task("Calibration", Device::VENDOR);
  EXPECT_FALSE(device.has_recurring_task("Calibration", Device::VENDOR));
  EXPECT_TRUE(device.has_recurring_task("Calibration", Device::CUSTOM));
  EXPECT_THROW(device.get_recurring_task("Calibration", Device::VENDOR), PathNotFoundException);
  // Removing an absent task throws PathNotFoundException rather than doing nothing.
  EXPECT_THROW(device.remove_recurring_task("Calibration", Device::VENDOR), PathNotFoundException);
  // An empty task name is refused with std::invalid_argument even by the has query.
  EXPECT_THROW(device.has_recurring_task("", Device::CUSTOM), std::invalid_argument);
  for (Device::RecurringTaskType type : {Device::VENDOR, Device::CUSTOM}) {
    // The const overload of recurring_tasks reads the same collection domains.
    const Domain& tasks = static_cast<const Device&>(device).recurring_tasks(type);
    EXPECT_FALSE(tasks.has_variable("DomainVersion"));
    EXPECT_EQ(tasks.get_pattern_type(), pattern_type::COLLECTION_RECURRING_TASK);
  }
}

TEST_F(DevicePatternTest, DevicesOrderAndCount) {
  // A default Devices collection has the fixed description and a DomainVersion counter of 0 with
  // order 2147483647, the largest int32, which sorts it after every device.
  EXPECT_EQ(document_of(Devices().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "Contains the device subtrees of the system.", "patternType": "common.Collection[common.Device]"},
    "/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));

  Devices devices = stored_devices();
  Domain& collection = tree().get_domain("Devices");
  devices.put_device("b", Device("B", "demo", "b"), 5);
  devices.put_device("a", Device("A", "demo", "a"), 3);
  Device own("C", "demo", "c");
  // Two devices share order 3; the expected list puts a before c.
  Device c = devices.put_device("c", own, 3);
  // A domain that is no device is passed over.
  collection.put_domain("Board", Component().get_domain(), 4);
  std::vector<std::string> names;
  // Iteration follows the order values: a(3), c(3), Board(4, skipped), b(5) gives A, C, B.
  for (Device device : devices) {
    names.push_back(device.get_item_name().get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "B"}));
  // Three put_device calls gave version 3; the raw put_domain was not counted.
  EXPECT_EQ(version_of(collection), 3);
  EXPECT_EQ(collection.get_domain("b").get_order(), 5);

  // The default order is stored as given, so the document shows none, as for other collections.
  devices.put_device("d", Device("D", "demo", "d"), 1073741823);
  // Order 1073741823 is omitted from the document, while an explicit order such as 5 is written.
  EXPECT_FALSE(document_of(collection, DOCUMENT).at("/Devices/d").contains("order"));
  EXPECT_EQ(document_of(collection, DOCUMENT).at("/Devices/b").at("order"), 5);

  // put_device stored a copy, so changing own leaves the stored C; writing through the returned
  // view c does reach the tree.
  own.set_item_name("changed");
  EXPECT_EQ(devices.get_device("c").get_item_name().get(), "C");
  c.set_item_name("through the view");
  EXPECT_EQ(devices.get_device("c").get_item_name().get(), "through the view");
  devices.remove_device("c");
  EXPECT_FALSE(devices.has_device("c"));
  // After removal the view c no longer reaches a domain, and its accessor throws
  // std::bad_weak_ptr.
  EXPECT_THROW(c.get_item_name(), std::bad_weak_ptr);
  // Version 5 counts the three earlier puts, the put of d and the removal of c.
  EXPECT_EQ(version_of(collection), 5);

  // Each failing call and how far it moves the counter. A failed removal of an absent device and a
  // put with an empty key still count one. A failed get and the calls rejected for using the
  // counter's own name count nothing.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::int32_t counted;
  };
  const std::vector<Case> cases{
      {"absent removal", [&] { devices.remove_device("c"); }, 1},
      {"absent get", [&] { devices.get_device("c"); }, 0},
      {"counter name put", [&] { devices.put_device("DomainVersion", Device(), 1); }, 0},
      {"counter name removal", [&] { devices.remove_device("DomainVersion"); }, 0},
      {"empty key put", [&] { devices.put_device("", Device(), 1); }, 1},
  };
  for (const auto& c : cases) {
    const std::int32_t before = version_of(collection);
    EXPECT_ANY_THROW(c.call()) << c.what;
    EXPECT_EQ(version_of(collection), before + c.counted) << c.what;
  }
  EXPECT_THROW(devices.remove_device("c"), PathNotFoundException);
  // get_device checks the pattern, so the Component domain Board throws InapplicablePattern.
  EXPECT_THROW(devices.get_device("Board"), pattern_type::InapplicablePattern);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { devices.put_device("DomainVersion", Device(), 1); }),
            "Invalid collection element name: DomainVersion");
  EXPECT_TRUE(collection.has_variable("DomainVersion"));

  // With the counter at the int32 maximum, the next removal wraps it to the int32 minimum instead
  // of throwing.
  collection.get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  devices.remove_device("a");
  EXPECT_EQ(version_of(collection), -2147483647 - 1);
  // A double counter makes the removal throw BadValueTypeException before b is removed, so the
  // counter is read before the device is touched.
  collection.put_variable("DomainVersion", Variable(Value(1.5), ""), 2147483647);
  EXPECT_THROW(devices.remove_device("b"), BadValueTypeException);
  EXPECT_TRUE(devices.has_device("b"));
}

TEST_F(DevicePatternTest, DevicesWrapAndGetOrCreate) {
  Domain& bare = tree().put_domain("Bare", Domain(pattern_type::COLLECTION_DEVICE, "", std::nullopt), std::nullopt);
  // Wrapping a bare COLLECTION_DEVICE domain adds the counter, with value 0 and the largest int32
  // as order.
  Devices wrapped(bare);
  EXPECT_EQ(version_of(bare), 0);
  EXPECT_EQ(bare.get_variable("DomainVersion").get_order(), 2147483647);
  Domain& components = tree().put_domain("Components", Domain(pattern_type::COLLECTION_COMPONENT, "", std::nullopt), std::nullopt);
  // The pattern check comes first, so the rejected Components domain gets no counter.
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Devices{components}; }),
            "Inapplicable pattern: common.Collection[common.Device]");
  EXPECT_FALSE(components.has_variable("DomainVersion"));

  // An optional Devices child of the tree root that is absent until get_or_create.
  Optional<Devices> devices = make_optional<Devices>(detail::DomainWrapper(tree()), "Devices");
  EXPECT_FALSE(devices.has_value());
  // get_or_create puts a default Devices, with its description, and the put then counts one.
  devices.get_or_create().put_device("Device", Device("Demo device", "demo", "0001"), 1073741823);
  EXPECT_TRUE(devices.has_value());
  EXPECT_EQ(tree().get_domain("Devices").get_description(), "Contains the device subtrees of the system.");
  EXPECT_EQ(version_of(tree().get_domain("Devices")), 1);
  EXPECT_EQ(document_of(tree().get_domain("Devices/Device"), DOCUMENT), rebased(demo_device_document(), "/Devices/Device"));
}

} // namespace
} // namespace kx::information_model::pattern::component
