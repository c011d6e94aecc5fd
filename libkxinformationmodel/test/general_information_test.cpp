/*
 * Tests the GeneralInformation component view over a domain named "General" inside an
 * InformationModel. A new component has no fields, each setter creates, overwrites or removes one
 * typed variable, and the view fails once its domain is gone. The fixture builds a DEVICE root
 * holding a "General" domain made from an empty component, hands that root to the model, and wraps
 * the model's stored "General" domain, so setters act on the tree the model owns. Expected
 * documents are JSON objects keyed by item path, produced by document_of with the same flag set
 * each time.
 */
#include "kx/information_model/pattern/component/general_information.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 27;

class GeneralInformationTest : public ::testing::Test {
protected:
  // model is declared before general, so it is built first and general can wrap a domain of its
  // tree; the model gets no event store.
  GeneralInformationTest() : model(make_root(), nullptr), general(model.get_information_tree().get_domain("General")) {}

  // The "General" domain starts from the domain of a freshly created component, so it holds no
  // variables yet.
  static Domain make_root() {
    Domain root(pattern_type::DEVICE, "", std::nullopt);
    root.put_domain("General", GeneralInformation().get_domain(), std::nullopt);
    return root;
  }

  InformationModel model;
  GeneralInformation general;
};

TEST_F(GeneralInformationTest, NewHasNoFieldsAndEveryGetterIsEmpty) {
  // A component created on its own is a single root domain of pattern common.Any. The getters
  // below return empty optionals, and the final check shows that reading a missing field does not
  // create it.
  GeneralInformation created;
  EXPECT_EQ(document_of(created.get_domain(), DOCUMENT),
            json::parse(R"({"/": {"type": "domain", "description": "", "patternType": "common.Any"}})"));
  EXPECT_FALSE(general.get_model().has_value());
  EXPECT_FALSE(general.get_manufacturer().has_value());
  EXPECT_FALSE(general.get_type_id().has_value());
  EXPECT_FALSE(general.get_serial_number().has_value());
  EXPECT_FALSE(general.get_registration_number().has_value());
  EXPECT_FALSE(general.get_hardware_revision().has_value());
  EXPECT_FALSE(general.get_software_revision().has_value());
  EXPECT_FALSE(general.get_manufacturing_date().has_value());
  EXPECT_FALSE(general.get_installation_date().has_value());
  EXPECT_TRUE(general->is_empty()) << "getters create nothing";
}

TEST_F(GeneralInformationTest, SettersCreateUpdateAndRemove) {
  // 1700000000123456789 ns is written as ...20.123Z, which drops the last six digits in the
  // document, while the getter below still returns all nine.
  const TimePoint made = TimePoint(std::chrono::nanoseconds(1700000000123456789));
  general.set_model("M1");
  general.set_manufacturer("Maker");
  general.set_type_id("T");
  general.set_serial_number("SN1");
  general.set_registration_number("R");
  general.set_hardware_revision("H");
  general.set_software_revision("S");
  general.set_manufacturing_date(made);
  // The epoch time point is stored as a field like any other and written as
  // 1970-01-01T00:00:00.000Z; zero is not treated as absent.
  general.set_installation_date(TimePoint{});
  EXPECT_EQ(document_of(general.get_domain(), DOCUMENT), json::parse(R"({
    "/General": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/General/Model": {"type": "variable", "description": "", "valueType": "string", "value": "M1"},
    "/General/Manufacturer": {"type": "variable", "description": "", "valueType": "string", "value": "Maker"},
    "/General/TypeId": {"type": "variable", "description": "", "valueType": "string", "value": "T"},
    "/General/SerialNumber": {"type": "variable", "description": "", "valueType": "string", "value": "SN1"},
    "/General/RegistrationNumber": {"type": "variable", "description": "", "valueType": "string", "value": "R"},
    "/General/HardwareRevision": {"type": "variable", "description": "", "valueType": "string", "value": "H"},
    "/General/SoftwareRevision": {"type": "variable", "description": "", "valueType": "string", "value": "S"},
    "/General/ManufacturingDate": {"type": "variable", "description": "", "valueType": "dateTime", "value": "2023-11-14T22:13:20.123Z"},
    "/General/InstallationDate": {"type": "variable", "description": "", "valueType": "dateTime", "value": "1970-01-01T00:00:00.000Z"}})"));
  EXPECT_EQ(general.get_manufacturing_date()->get(), made) << "stored without truncation";

  std::vector<Value> previous;
  // The callback receives the value from before the change, so overwriting SN1 with SN2 records
  // exactly Value("SN1").
  general->get_variable("SerialNumber").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  general.set_serial_number("SN2");
  EXPECT_EQ(previous, std::vector<Value>{Value("SN1")});
  EXPECT_EQ(general.get_serial_number()->get(), "SN2");

  // Passing std::nullopt removes the variable, and removing an already missing field is no error;
  // eight of the nine fields remain.
  general.set_serial_number(std::nullopt);
  EXPECT_FALSE(general.get_serial_number().has_value());
  EXPECT_FALSE(general->has_variable("SerialNumber"));
  EXPECT_NO_THROW(general.set_serial_number(std::nullopt));
  EXPECT_EQ(general->get_children().size(), 8u) << "the other fields stay";

  // A setter does not replace a variable of another type: with a double under "Model", set_model
  // throws BadValueTypeException and the stored 1.0 stays.
  general->put_variable("Model", Variable(Value(1.0), ""), std::nullopt);
  EXPECT_THROW(general.set_model("M2"), BadValueTypeException);
  EXPECT_EQ(general->get_variable("Model").get_value(), Value(1.0));
}

TEST_F(GeneralInformationTest, WrapAndGoneDomain) {
  // Wrapping checks the domain's pattern type: common.Sample is refused with an
  // InapplicablePattern whose text names common.Any, while a DEVICE domain is accepted.
  Domain sample(pattern_type::PatternType("common.Sample"), "", std::nullopt);
  EXPECT_EQ(kx::testsupport::error_of<pattern_type::InapplicablePattern>([&] { GeneralInformation{sample}; }),
            "Inapplicable pattern: common.Any");
  Domain device(pattern_type::DEVICE, "", std::nullopt);
  EXPECT_NO_THROW(GeneralInformation{device});

  // Once the domain is removed from the tree, reads and writes through the view both throw
  // std::bad_weak_ptr, so the view does not keep the removed domain alive.
  model.get_information_tree().remove_domain("General");
  EXPECT_THROW(general.get_model(), std::bad_weak_ptr);
  EXPECT_THROW(general.set_model("M"), std::bad_weak_ptr);
}

}  // namespace
}  // namespace kx::information_model::pattern::component
