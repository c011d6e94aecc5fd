/*
 * Checks the Time pattern component in three ways: its blank domain serializes to a root domain
 * with a zero-duration CurrentOffsetUTC variable, and a Time bound to a stored domain writes and
 * reads that offset. It also checks that wrapping a domain, or using a Time after the tree under
 * it has changed, fails with the exceptions shown.
 */
#include "kx/information_model/pattern/component/time.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/information_model.hpp"
#include "kx/testsupport/error_text.hpp"

namespace kx::information_model::pattern::component {
namespace {

TEST(TimePatternTest, OffsetFromUtc) {
  serialization::SerializationHandler handler;
  handler.serialize(Time().get_domain(), 27, std::nullopt);
  EXPECT_EQ(handler.get_json(), nlohmann::json::parse(R"({
    "/": {"type": "domain", "description": "", "patternType": "common.Any"},
    "/CurrentOffsetUTC": {"type": "variable", "description": "", "valueType": "duration", "value": "PT0S"}})"));

  InformationModel model(Domain(pattern_type::DEVICE, "", std::nullopt), nullptr);
  Domain& tree = model.get_information_tree();
  Time time(tree.put_domain("Time", Time().get_domain(), std::nullopt));
  // A negative offset is written into the stored domain and read back unchanged.
  time.set_current_offset_utc(Duration(-3600000));
  EXPECT_EQ(time.get_current_offset_utc().get(), Duration(-3600000));

  // The DEVICE root is accepted as a Time domain, while a domain of an unknown pattern type is
  // refused; the message names common.Any, the type seen in the serialized root.
  EXPECT_NO_THROW(Time{tree});
  Domain unknown(pattern_type::PatternType("vendor.Clock"), "", std::nullopt);
  EXPECT_EQ(kx::testsupport::error_of<pattern_type::InapplicablePattern>([&] { Time{unknown}; }),
            "Inapplicable pattern: common.Any");

  // The Time keeps referring to the same stored domain, so edits made through the tree show in its
  // setter: a missing variable gives PathNotFoundException, and a double-valued one gives
  // BadValueTypeException.
  tree.get_domain("Time").remove_variable("CurrentOffsetUTC");
  EXPECT_THROW(time.set_current_offset_utc(Duration(1)), PathNotFoundException);
  EXPECT_FALSE(tree.get_domain("Time").has_variable("CurrentOffsetUTC"));
  tree.get_domain("Time").put_variable("CurrentOffsetUTC", Variable(Value(1.0), ""), std::nullopt);
  EXPECT_THROW(time.set_current_offset_utc(Duration(1)), BadValueTypeException);
  tree.remove_domain("Time");
  // Once the domain is removed from the tree, any access through the Time fails with
  // std::bad_weak_ptr.
  EXPECT_THROW(time.get_current_offset_utc(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace kx::information_model::pattern::component
