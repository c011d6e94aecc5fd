/*
 * Checks the events raised when a device's name or a field of its physical location changes. A
 * name change quotes the new name. A location change puts the field's label before the quoted new
 * value, and each event's context is the changed variable itself. Both kinds report at once,
 * stamped with the write time. Registration returns false when repeated and withdrawal returns
 * false when nothing is registered. Location registration visits the fields in a fixed order and
 * stops at the first one that is missing.
 */
#include "kx/information_model/event/generation/name_location.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/component/physical_location.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Var;
using pattern::component::Device;
using pattern::component::Location;
using symbol_list::PRIORITY;
using test::RecordingEventDAO;

// A shared prefix, with a trailing slash, for the location field variables.
const std::string PHYSICAL = "Devices/D1/Location/PhysicalLocation/";

class NameLocationEventTest : public ::testing::Test {
protected:
  Device device() { return Device(m.root().get_domain("Devices/D1")); }
  // Writes the text to the variable at the path, going through the shared test helper.
  void write(const std::string& path, const std::string& text) { test::write(m.variable(path), Value(text)); }

  test::SampleModel m;
  RecordingEventDAO dao;
};

TEST_F(NameLocationEventTest, NameChangeQuotesTheNewName) {
  Var<std::string> name = *device().get_name();
  ASSERT_TRUE(raise_event_on_name_changed(dao, name));
  EXPECT_FALSE(raise_event_on_name_changed(dao, name));
  // The name already holds this text, so the write is no change.
  write("Devices/D1/Name", "Box A");
  EXPECT_TRUE(dao.events.empty()) << "unchanged";
  write("Devices/D1/Name", "Box B");
  ASSERT_EQ(dao.events.size(), 1u);
  EXPECT_EQ(dao.events[0].message, "Name changed to \"Box B\".");
  EXPECT_EQ(dao.events[0].type_id, "1111000.502");
  EXPECT_EQ(dao.events[0].priority, PRIORITY::Notice);
  EXPECT_EQ(dao.events[0].subclass, "value-changed");
  // The context is the Name variable, not the device domain.
  EXPECT_EQ(dao.events[0].get_context(), m.variable("Devices/D1/Name").get_absolute_path());
  // No settle time applies, so the timestamp is the variable's own write time.
  EXPECT_EQ(dao.events[0].timestamp, m.variable("Devices/D1/Name").get_timestamp());
  write("Devices/D1/Name", "Box B");
  EXPECT_EQ(dao.events.size(), 1u);
  EXPECT_TRUE(withdraw_event_on_name_changed(name));
  EXPECT_FALSE(withdraw_event_on_name_changed(name));
}

TEST_F(NameLocationEventTest, EveryFieldHasItsLabel) {
  Location location = device().get_location();
  ASSERT_TRUE(raise_event_on_location_changed(dao, location));
  EXPECT_FALSE(raise_event_on_location_changed(dao, location));
  const struct {
    const char* child;
    const char* label;
  } fields[] = {{"C", "Country code"}, {"ST", "State"},         {"L", "Locality"},    {"PostalCode", "Postal code"},
                {"Street1", "Street1"}, {"Street2", "Street2"}, {"O", "Organization"}, {"Site", "Site"},
                {"Building", "Building"}, {"Room", "Room"},     {"Position", "Position"}};
  for (const auto& field : fields) {
    SCOPED_TRACE(field.child);
    dao.events.clear();
    // Writing "" first, and seeing no event, shows that the field starts empty.
    write(PHYSICAL + field.child, "");
    EXPECT_TRUE(dao.events.empty());
    write(PHYSICAL + field.child, "R101");
    ASSERT_EQ(dao.events.size(), 1u);
    EXPECT_EQ(dao.events[0].message, std::string("Location: ") + field.label + " changed to \"R101\".");
    EXPECT_EQ(dao.events[0].type_id, "1111000.501");
    EXPECT_EQ(dao.events[0].get_context(), m.variable(PHYSICAL + field.child).get_absolute_path());
    write(PHYSICAL + field.child, "");
    // A change back to empty is still reported, with empty quotes.
    EXPECT_EQ(dao.events.back().message, std::string("Location: ") + field.label + " changed to \"\".");
  }
  EXPECT_TRUE(withdraw_event_on_location_changed(location));
  EXPECT_FALSE(withdraw_event_on_location_changed(location));
  write(PHYSICAL + "Room", "R102");
  // Nothing was added after withdrawal. The two events are Position's from the last loop pass,
  // since the list is cleared at the start of each pass.
  EXPECT_EQ(dao.events.size(), 2u);
}

TEST_F(NameLocationEventTest, MissingFieldStopsAfterTheFieldsBeforeIt) {
  // Street1 lies in the middle of the field order, after PostalCode and before Room.
  m.root().remove_variable(PHYSICAL + "Street1");
  Location location = device().get_location();
  EXPECT_THROW(raise_event_on_location_changed(dao, location), PathNotFoundException);
  // Fields before the missing one keep their listeners after the throw; fields after it get none.
  EXPECT_TRUE(m.variable(PHYSICAL + "PostalCode").has_on_changed("_OnLocationChangedEvent"));
  EXPECT_FALSE(m.variable(PHYSICAL + "Room").has_on_changed("_OnLocationChangedEvent"));
}

} // namespace
} // namespace kx::information_model::event::generation
