/*
 * Tests the Location pattern and its PhysicalLocation sub-domain. A new Location serializes with
 * eleven empty string fields, and setters on a PhysicalLocation view write into the model's stored
 * domain. Views fail when their domain is of the wrong kind or has been removed.
 */
#include "kx/information_model/pattern/component/location.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::pattern::component {
namespace {

TEST(LocationPatternTest, PhysicalLocationFields) {
  serialization::SerializationHandler handler;
  // Serializes a freshly built Location; the expected document lists each physical location field
  // as an empty string variable.
  handler.serialize(Location().get_domain(), 27, std::nullopt);
  nlohmann::json expected = nlohmann::json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Location"},
    "/PhysicalLocation": {"type": "domain", "description": "", "patternType": "common.Any"}})");
  for (const char* name : {"C", "ST", "L", "PostalCode", "Street1", "Street2", "O", "Site", "Building", "Room", "Position"}) {
    expected[std::string("/PhysicalLocation/") + name] =
        nlohmann::json::parse(R"({"type": "variable", "description": "", "valueType": "string", "value": ""})");
  }
  EXPECT_EQ(handler.get_json(), expected);

  InformationModel model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr);
  Domain& tree = model.get_information_tree();
  // The view wraps the domain returned by put_domain, so its setters write into the model's tree;
  // fields never set keep their empty string.
  Domain& stored = tree.put_domain("Location", Location().get_domain(), std::nullopt);
  Location location(stored);
  PhysicalLocation physical = location.get_physical_location();
  physical.set_country_code("DE");
  physical.set_room("R2");
  EXPECT_EQ(physical.get_country_code().get(), "DE");
  EXPECT_EQ(stored.get_variable("PhysicalLocation/C").get_value(), Value("DE"));
  EXPECT_EQ(stored.get_variable("PhysicalLocation/Room").get_value(), Value("R2"));
  EXPECT_EQ(stored.get_variable("PhysicalLocation/ST").get_value(), Value(""));

  // A PhysicalLocation over the Location domain itself is constructed but finds no "C" there, and
  // wrapping the DEVICE root as a Location is refused.
  PhysicalLocation on_location(stored);
  EXPECT_THROW(on_location.get_country_code(), PathNotFoundException);
  EXPECT_EQ(kx::testsupport::error_of<pattern_type::InapplicablePattern>([&] { Location{tree}; }),
            "Inapplicable pattern: common.Location");
  // After the sub-domain is removed, the Location cannot find it and the earlier PhysicalLocation
  // view throws std::bad_weak_ptr.
  stored.remove_domain("PhysicalLocation");
  EXPECT_THROW(location.get_physical_location(), PathNotFoundException);
  EXPECT_THROW(physical.get_room(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace kx::information_model::pattern::component
