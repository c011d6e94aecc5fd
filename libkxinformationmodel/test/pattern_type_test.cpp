#include "kx/information_model/pattern/pattern_type.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kx/information_model/pattern/inapplicable_pattern.hpp"
#include "kx/information_model/pattern/pattern_type_inheritance.hpp"

namespace kx::information_model::pattern_type {
namespace {

bool is_base_of(const PatternType& base, const PatternType& derived) {
  return PatternTypeInheritance::is_base_of(base, derived);
}

TEST(PatternTypeTest, NamesAndEquality) {
  const std::pair<const PatternType*, const char*> constants[] = {
      {&ANY, "common.Any"}, {&COMPONENT, "common.Component"}, {&DEVICE, "common.Device"},
      {&SYSTEM, "common.System"}, {&UNIT, "common.Unit"},
  };
  for (const auto& [type, name] : constants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(type->get_name(), name);
    EXPECT_EQ(*type, PatternType(name));
  }
  EXPECT_EQ(make_common_pattern_type("Function").get_name(), "common.Function");
  // Stored unchanged and without validation.
  EXPECT_EQ(PatternType(" any / text ").get_name(), " any / text ");
  EXPECT_EQ(PatternType("").get_name(), "");
  EXPECT_NE(PatternType("common.Device"), PatternType("common.device"));
  EXPECT_NE(PatternType("common.Device"), PatternType("common.Device "));
  const PatternType copy = DEVICE;
  EXPECT_EQ(copy, DEVICE);
}

TEST(PatternTypeTest, InheritanceOfTheConstants) {
  struct Case {
    const PatternType& base;
    const PatternType& derived;
    bool result;
  };
  const Case cases[] = {
      {ANY, DEVICE, true},        {COMPONENT, DEVICE, true}, {DEVICE, COMPONENT, false},
      {ANY, UNIT, true},          {ANY, SYSTEM, true},       {UNIT, SYSTEM, false},
      {DEVICE, DEVICE, true},     {SYSTEM, ANY, false},
      // Look-ups go by name: a type built from the name alone takes part.
      {COMPONENT, PatternType("common.Device"), true},
      {ANY, PatternType("common.Sample"), false},
      {PatternType("common.Sample"), PatternType("common.Sample"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.get_name() + " base of " + c.derived.get_name());
    EXPECT_EQ(is_base_of(c.base, c.derived), c.result);
  }
}

TEST(PatternTypeTest, ParentsAreRecordedOnlyWhenGiven) {
  const PatternType plain("common.Plain");
  EXPECT_FALSE(is_base_of(ANY, plain));

  const PatternType child("common.Child", UNIT);
  EXPECT_TRUE(is_base_of(UNIT, child));
  EXPECT_TRUE(is_base_of(ANY, child));
  EXPECT_FALSE(is_base_of(SYSTEM, child));

  // A second parent adds to the first; either path leads to a base.
  const PatternType again("common.Child", SYSTEM);
  EXPECT_TRUE(is_base_of(SYSTEM, PatternType("common.Child")));
  EXPECT_TRUE(is_base_of(UNIT, PatternType("common.Child")));

  // A grandchild reaches its grandparents through the table.
  const PatternType grandchild = make_common_pattern_type("Grandchild", child);
  EXPECT_TRUE(is_base_of(UNIT, grandchild));
  EXPECT_TRUE(is_base_of(SYSTEM, grandchild));
  EXPECT_FALSE(is_base_of(grandchild, child));
}

TEST(PatternTypeTest, InapplicablePatternMessage) {
  EXPECT_STREQ(InapplicablePattern("common.System").what(), "Inapplicable pattern: common.System");
}

}  // namespace
}  // namespace kx::information_model::pattern_type
