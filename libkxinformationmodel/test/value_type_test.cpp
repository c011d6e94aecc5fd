/*
 * Checks the value-type enumeration against its text forms. Every number below VALUE_TYPE_COUNT
 * maps to its name and back, and lookups accept only exact names. VALUE_TYPE_LIST holds a
 * two-entry header followed by one name and description pair per type, and ValueTypeInfo equality
 * weighs both the type and the array flag.
 */
#include "kx/information_model/structure/value_type.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/information_model/structure/value_type_info.hpp"

namespace kx::information_model {
namespace {

TEST(ValueTypeTest, NamesByNumberAndBack) {
  const std::vector<std::string> names = {
      "unknown",     "boolean",       "string",        "double",       "float",    "decimal",  "long",
      "int",         "short",         "byte",          "unsignedLong", "unsignedInt", "unsignedShort",
      "unsignedByte", "dateTime",     "duration",      "path",         "absolutePath", "attachment",
      "symbollist"};
  // The name list is indexed by enum number, so its length must equal VALUE_TYPE_COUNT; an added
  // type fails here before the loop can read past the list.
  ASSERT_EQ(names.size(), VALUE_TYPE_COUNT);
  for (std::uint32_t number = 0; number < VALUE_TYPE_COUNT; ++number) {
    SCOPED_TRACE(names[number]);
    const auto type = static_cast<VALUE_TYPE>(number);
    EXPECT_EQ(value_type_name(type), names[number]);
    EXPECT_EQ(value_type_from_name(names[number]), type);
  }
  EXPECT_EQ(value_type_name(VALUE_TYPE::SYMBOL_LIST), "symbollist");
  EXPECT_EQ(value_type_name(VALUE_TYPE::UNSIGNED_BYTE), "unsignedByte");
  EXPECT_EQ(value_type_from_name("decimal"), VALUE_TYPE::DECIMAL);
}

TEST(ValueTypeTest, UnknownNamesFindNothing) {
  // Lookup is exact: a different case, a trailing space, the empty string or a path-qualified form
  // all yield an empty optional.
  for (const std::string name : {"Boolean", "seq/int", "", "symbollist/common.Quality", "int ", "SymbolList"}) {
    SCOPED_TRACE("'" + name + "'");
    EXPECT_FALSE(value_type_from_name(name).has_value());
  }
}

// Type n has its name at index 2 + 2n and its description at 3 + 2n; for SYMBOL_LIST, number 19,
// these are indices 40 and 41.
TEST(ValueTypeTest, TableLayout) {
  EXPECT_EQ(VALUE_TYPE_LIST[0], "internal.VALUE_TYPE");
  EXPECT_EQ(VALUE_TYPE_LIST[1], "Type of the value and its associated meta-data.");
  EXPECT_EQ(VALUE_TYPE_LIST[2 + 2 * 19], "symbollist");
  EXPECT_EQ(VALUE_TYPE_LIST[3 + 2 * 19], "One of the domain-specific SymbolList types");
  EXPECT_EQ(VALUE_TYPE_LIST[3 + 2 * 15],
            "Difference between two absolute timestamps, time interval (maximum granularity: milliseconds), can be "
            "negative.");
  EXPECT_EQ(VALUE_TYPE_LIST[3 + 2 * 0], "uninitialized");
}

TEST(ValueTypeTest, TypeInfoEquality) {
  const ValueTypeInfo single(VALUE_TYPE::INT, false);
  EXPECT_EQ(single.get_type(), VALUE_TYPE::INT);
  EXPECT_FALSE(single.is_array());
  EXPECT_TRUE(single == ValueTypeInfo(VALUE_TYPE::INT, false));
  EXPECT_TRUE(single != ValueTypeInfo(VALUE_TYPE::INT, true));
  EXPECT_TRUE(single != ValueTypeInfo(VALUE_TYPE::LONG, false));
  EXPECT_FALSE(single != ValueTypeInfo(VALUE_TYPE::INT, false));
}

} // namespace
} // namespace kx::information_model
