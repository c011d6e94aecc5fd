// The part of the model every device family shares, and the order in which a built model is
// finished; in memory, without a broker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/gateway/device_model.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/structure/tree.hpp"
#include "kx/testsupport/recording_events.hpp"

namespace {

namespace im = kx::information_model;
using kx::gateway::DeviceSkeleton;

using kx::testsupport::RecordingEvents;

// A proper serial number is non-empty and free of slashes, spaces and path parts such as "..".
TEST(DeviceModelTest, ProperSerialNumbersNameTheModel) {
  const struct {
    const char* serial;
    bool proper;
  } cases[] = {{"12345678", true}, {"T24KRG000021", true}, {"", false},        {"a/b", false},
               {"1234 5678", false}, {"../x", false},       {"ZX/123456789", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(kx::gateway::is_proper_serial_number(c.serial), c.proper) << '"' << c.serial << '"';
  }
}

TEST(DeviceModelTest, TheSkeletonHoldsDeviceAndUnitAndTiesThemTogether) {
  im::pattern::System system("unknown/S1", "", "S1", "");
  // The skeleton is built while the system is locked, and it is unlocked at the end of the test.
  system.lock();
  DeviceSkeleton skeleton =
      kx::gateway::build_device_skeleton(system, {"S1", "Model 1", "M1", "1.0", std::string("A"), "Catalog"});
  // The device gets no explicit order within its parent.
  EXPECT_EQ(skeleton.device->get_order(), std::optional<int>(im::NO_EXPLICIT_ORDER));
  // Device and unit names are derived from the model name with " device" and " unit" appended.
  EXPECT_EQ(skeleton.device.get_item_name().get(), "Model 1 device");
  EXPECT_EQ(skeleton.unit.get_item_name().get(), "Model 1 unit");
  im::pattern::component::GeneralInformation general = skeleton.device.get_general_information();
  // Each general information field must exist. The manufacturer is fixed, and the registration
  // number is created empty.
  const std::pair<im::pattern::Optional<im::pattern::Var<std::string>>, const char*> fields[] = {
      {general.get_model(), "Model 1"},        {general.get_manufacturer(), "Korvalune"},
      {general.get_type_id(), "M1"},           {general.get_serial_number(), "S1"},
      {general.get_software_revision(), "1.0"}, {general.get_hardware_revision(), "A"},
      {general.get_registration_number(), ""}};
  for (auto [field, value] : fields) {
    ASSERT_TRUE(field.has_value()) << value;
    EXPECT_EQ((*field).get(), value);
  }
  im::pattern::component::Contacts contacts = *skeleton.device.get_contacts();
  // Contact "20" is created, "21" is not, and the ordering list starts empty.
  EXPECT_TRUE(contacts.has_contact(im::Name("20")));
  EXPECT_FALSE(contacts.has_contact(im::Name("21")));
  EXPECT_TRUE(contacts.get_ordering().get().empty());
  // Device and unit share one event catalog id and version.
  for (auto catalog : {*skeleton.device.get_event_catalog(), *skeleton.unit.get_event_catalog()}) {
    EXPECT_EQ((*catalog.get_id()).get(), "Catalog");
    EXPECT_EQ((*catalog.get_version()).get(), "0.0.1");
  }
  // The unit and the device reference each other by absolute path.
  EXPECT_EQ(skeleton.unit.get_associated_devices().get(),
            std::vector<im::AbsolutePath>{skeleton.device->get_absolute_path()});
  EXPECT_EQ(skeleton.device.get_associated_units().get(),
            std::vector<im::AbsolutePath>{skeleton.unit->get_absolute_path()});
  // Without a hardware revision none is written.
  im::pattern::System other("unknown/S2", "", "S2", "");
  other.lock();
  DeviceSkeleton plain = kx::gateway::build_device_skeleton(other, {"S2", "Model 2", "M2", "2.0", std::nullopt, "C"});
  // A missing hardware revision leaves the field out entirely, instead of setting it empty.
  EXPECT_FALSE(plain.device.get_general_information().get_hardware_revision().has_value());
  other.unlock();
  system.unlock();
}

// What the persistence restores, and what is set up before the model is watched, raises no
// event; a change after the finish does.
TEST(DeviceModelTest, TheFinishRestoresBeforeTheModelIsWatched) {
  im::pattern::System system("unknown/S1", "", "S1", "");
  RecordingEvents events;
  system.lock();
  DeviceSkeleton skeleton = kx::gateway::build_device_skeleton(system, {"S1", "Model 1", "M1", "1.0", {}, "C"});
  std::vector<std::string> steps;
  // The restore callback runs first, with the nickname flag passed through. The setup callback
  // runs next, and only after both is the model watched. So their name changes record nothing,
  // while the later set_name does.
  kx::gateway::finish_model(
      system, events,
      [&](im::pattern::System&, bool nickname) {
        steps.push_back(nickname ? "restore with nickname" : "restore");
        skeleton.device.set_name("restored");
      },
      true,
      [&] {
        steps.push_back("before");
        skeleton.device.set_name("from the device");
      });
  EXPECT_EQ(steps, (std::vector<std::string>{"restore with nickname", "before"}));
  EXPECT_TRUE(events.events.empty());
  skeleton.device.set_name("Lab 3");
  EXPECT_FALSE(events.events.empty());
  system.unlock();
}

}  // namespace
