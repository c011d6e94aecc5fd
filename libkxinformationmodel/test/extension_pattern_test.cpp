/*
 * Checks the Extensions collection and the Extension pattern. A collection carries a DomainVersion
 * counter ordered last. Each put of an extension copies it in under a name and adds one to the
 * counter, and the returned view writes into the stored copy. The fixture puts a fresh collection
 * into a system model, and stored() reaches it by name each time. The tests trace the counter
 * through replaces, wrap-around, a broken or missing counter, and extensions or collections
 * removed from the tree. They also check which patterns the Extensions and Extension wrappers
 * accept.
 */
#include "kx/information_model/pattern/extension.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

#include "pattern_test_support.hpp"

namespace kx::information_model::pattern {
namespace {

using kx::information_model::test::document_of;
using kx::information_model::test::version_of;
using kx::testsupport::error_of;
using nlohmann::json;

// DESCRIPTION|PATTERN_TYPE|VALUE_TYPE|VALUE
constexpr std::uint32_t DOCUMENT = 27;

class ExtensionPatternTest : public ::testing::Test {
protected:
  // The Extensions domain is put as a copy, so tests read and change it only through stored().
  ExtensionPatternTest() : model(Domain(pattern_type::SYSTEM, "", std::nullopt), nullptr) {
    tree().put_domain("Extensions", Extensions().get_domain(), std::nullopt);
  }
  Domain& tree() { return model.get_information_tree(); }
  Domain& stored() { return tree().get_domain("Extensions"); }
  InformationModel model;
};

TEST_F(ExtensionPatternTest, NewDocuments) {
  EXPECT_EQ(document_of(Extensions().get_domain(), DOCUMENT), json::parse(R"({
    "/": {"type": "domain", "description": "Contains a collection of extensions.", "patternType": "common.Collection[common.Extension]"},
    "/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 0, "order": 2147483647}})"));
  EXPECT_FALSE(Extensions().get_domain().get_identity().has_value());
  EXPECT_EQ(document_of(Extension(pattern_type::DEVICE).get_domain(), DOCUMENT),
            json::parse(R"({"/": {"type": "domain", "description": "", "patternType": "common.Device"}})"));
}

TEST_F(ExtensionPatternTest, PutsCountAndStoreCopies) {
  Extensions extensions(stored());
  std::vector<Value> previous;
  stored().get_variable("DomainVersion").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  Extension own(pattern_type::EXTENSION);
  own->put_variable("Setting", Variable(Value("first"), ""), std::nullopt);
  // The returned view refers to the copy stored in the collection, not to own.
  Extension put = extensions.put_extension("Vendor", own);
  extensions.put_extension("Other", Extension(pattern_type::DEVICE));
  extensions.put_extension("Other", Extension(pattern_type::LOCATION));
  EXPECT_EQ(version_of(stored()), 3);
  // Three puts, the replace included, step the counter 0→1→2→3, and the watcher sees each old
  // value.
  EXPECT_EQ(previous, (std::vector<Value>{Value(0), Value(1), Value(2)}));
  EXPECT_EQ(stored().get_domain("Other").get_pattern_type(), pattern_type::LOCATION) << "a put replaces";
  EXPECT_EQ(stored().get_domain("Other").get_order(), 1073741823);

  // Changing own after the put does not reach the stored copy, while writing through put does, as
  // the document below shows.
  own->get_variable("Setting") = Value("changed afterwards");
  put->get_variable("Setting") = Value("through the view");
  EXPECT_EQ(document_of(stored(), DOCUMENT), json::parse(R"({
    "/Extensions": {"type": "domain", "description": "Contains a collection of extensions.", "patternType": "common.Collection[common.Extension]"},
    "/Extensions/DomainVersion": {"type": "variable", "description": "", "valueType": "int", "value": 3, "order": 2147483647},
    "/Extensions/Vendor": {"type": "domain", "description": "", "patternType": "common.Extension"},
    "/Extensions/Vendor/Setting": {"type": "variable", "description": "", "valueType": "string", "value": "through the view"},
    "/Extensions/Other": {"type": "domain", "description": "", "patternType": "common.Location"}})"));

  EXPECT_EQ(error_of<std::invalid_argument>([&] { extensions.put_extension("DomainVersion", Extension(pattern_type::EXTENSION)); }),
            "Invalid collection element name: DomainVersion");
  // A rejected name leaves the counter unchanged.
  EXPECT_EQ(version_of(stored()), 3);
  EXPECT_EQ(stored().get_variable("DomainVersion").get_value(), Value(std::int32_t{3}));

  stored().get_variable("DomainVersion") = Value(std::int32_t{2147483647});
  extensions.put_extension("Third", Extension(pattern_type::EXTENSION));
  // The counter wraps from the largest int32 value to the smallest.
  EXPECT_EQ(version_of(stored()), -2147483647 - 1);

  // A broken counter stops the put; a gone extension fails after the count.
  stored().put_variable("DomainVersion", Variable(Value("text"), ""), 2147483647);
  EXPECT_THROW(extensions.put_extension("Fourth", Extension(pattern_type::EXTENSION)), BadValueTypeException);
  stored().remove_variable("DomainVersion");
  EXPECT_THROW(extensions.put_extension("Fourth", Extension(pattern_type::EXTENSION)), PathNotFoundException);
  // Both failures happen at the counter, before the element is stored.
  EXPECT_FALSE(stored().has_domain("Fourth"));

  Extensions counting(stored());
  // Wrapping a collection that has no counter adds one at 0.
  EXPECT_EQ(version_of(stored()), 0) << "the wrap adds a missing counter";
  Extension gone = extensions.put_extension("Gone", Extension(pattern_type::EXTENSION));
  stored().remove_domain("Gone");
  EXPECT_THROW(extensions.put_extension("Fifth", gone), std::bad_weak_ptr);
  // "Gone" counted 0→1, and the failed put of a removed extension still counted 1→2 before it
  // threw.
  EXPECT_EQ(version_of(stored()), 2);
  EXPECT_FALSE(stored().has_domain("Fifth"));

  tree().remove_domain("Extensions");
  // Once the collection itself is removed, the old view throws std::bad_weak_ptr.
  EXPECT_THROW(extensions.put_extension("Sixth", Extension(pattern_type::EXTENSION)), std::bad_weak_ptr);
}

TEST_F(ExtensionPatternTest, WrapChecks) {
  Domain& any = tree().put_domain("Any", Domain(pattern_type::COLLECTION_ANY, "", std::nullopt), std::nullopt);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Extensions{any}; }),
            "Inapplicable pattern: common.Collection[common.Extension]");
  // A rejected wrap does not add a counter.
  EXPECT_FALSE(any.has_variable("DomainVersion"));
  Domain& bare = tree().put_domain("Bare", Domain(pattern_type::COLLECTION_EXTENSION, "", std::nullopt), std::nullopt);
  Extensions wrapped(bare);
  EXPECT_EQ(version_of(bare), 0);
  EXPECT_EQ(bare.get_variable("DomainVersion").get_order(), 2147483647);
  bare.get_variable("DomainVersion") = Value(std::int32_t{5});
  Extensions again(bare);
  // An existing counter is kept as it is, not reset.
  EXPECT_EQ(version_of(bare), 5);

  Extension device(pattern_type::DEVICE);
  EXPECT_EQ(error_of<pattern_type::InapplicablePattern>([&] { Extension(device.get_domain(), pattern_type::EXTENSION); }),
            "Inapplicable pattern: common.Extension");
  // With no pattern required, or with COMPONENT, a device domain is accepted.
  EXPECT_NO_THROW(Extension(device.get_domain(), std::nullopt));
  EXPECT_NO_THROW(Extension(device.get_domain(), pattern_type::COMPONENT));
}

} // namespace
} // namespace kx::information_model::pattern
