/*
 * Checks the EventCatalog pattern. A new catalog serializes with an empty id and version. It is
 * created through an optional child when absent, and its id can be cleared or set, alone or
 * together with the version. The test also covers how errors, a wrong tree pattern and a removed
 * domain show up.
 */
#include "kx/information_model/pattern/event_catalog.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::pattern {
namespace {

TEST(EventCatalogTest, IdentifierAndVersion) {
  serialization::SerializationHandler handler;
  // 27 selects the same document fields as the DOCUMENT constant in the extension test.
  handler.serialize(EventCatalog().get_domain(), 27, std::nullopt);
  EXPECT_EQ(handler.get_json(), nlohmann::json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.EventCatalog"},
    "/EventCatalogId": {"type": "variable", "description": "", "valueType": "string", "value": ""},
    "/EventCatalogVersion": {"type": "variable", "description": "", "valueType": "string", "value": ""}})"));

  InformationModel model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr);
  Domain& tree = model.get_information_tree();
  // The optional child pattern creates a new catalog when absent.
  EventCatalog catalog = make_optional<EventCatalog>(detail::DomainWrapper(tree), "EventCatalog").get_or_create();
  // Clearing the id leaves it absent, and clearing it again does not throw.
  catalog.set_id(std::nullopt);
  EXPECT_FALSE(catalog.get_id().has_value());
  EXPECT_NO_THROW(catalog.set_id(std::nullopt));

  catalog.set_id("X");
  std::vector<Value> previous;
  // The watcher records the value before each change, showing that set_id writes the existing
  // variable rather than replacing it.
  tree.get_variable("EventCatalog/EventCatalogId").insert_on_changed("watch", [&](const Variable&, const Value& before) {
    previous.push_back(before);
  });
  catalog.set_id("Y");
  EXPECT_EQ(previous, std::vector<Value>{Value("X")});

  // A nullopt id clears the id while the version is still set.
  catalog.set_id_and_version(std::nullopt, "1.0");
  EXPECT_FALSE(catalog.get_id().has_value());
  EXPECT_EQ(catalog.get_version()->get(), "1.0");

  // A failing identifier leaves the version untouched.
  tree.put_variable("EventCatalog/EventCatalogId", Variable(Value(1.0), ""), std::nullopt);
  // The id variable now holds a double, so the string id is rejected before the version changes.
  EXPECT_THROW(catalog.set_id_and_version("Z", "2.0"), BadValueTypeException);
  EXPECT_EQ(catalog.get_version()->get(), "1.0");

  // The tree is a device domain, so it cannot be wrapped as a catalog.
  EXPECT_EQ(kx::testsupport::error_of<pattern_type::InapplicablePattern>([&] { EventCatalog{tree}; }),
            "Inapplicable pattern: common.EventCatalog");
  tree.remove_domain("EventCatalog");
  // The view keeps only a weak reference, so once its domain is removed, access throws
  // std::bad_weak_ptr.
  EXPECT_THROW(catalog.get_version(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace kx::information_model::pattern
