/*
 * Checks Value::convert and Value::assign with conversion enabled. ACCEPTED lists the only
 * widening pairs. EveryTypePair converts a scalar and an array sample of each type to every
 * VALUE_TYPE number below VALUE_TYPE_COUNT. It predicts each result: "ok" for the same type, "Not
 * implemented" for a placeholder target, "ok" for a listed pair and "Bad value type." otherwise. A
 * refused conversion must leave the value untouched. Further tests trace element values,
 * out-of-range targets and the three assign forms.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/value.hpp"

namespace kx::information_model {
namespace {

using namespace symbol_list;

// Turns any throw into its what() text and a normal return into "ok", so expected outcomes are
// plain strings.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

// Uses the Value stream operator, so conversions are checked by the text they print.
std::string printed(const Value& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Every widening pair, by target name: the only conversions there are.
const std::map<std::string, std::set<std::string>> ACCEPTED = {
    {"double", {"boolean", "byte", "unsignedByte", "short", "unsignedShort", "int", "unsignedInt", "float"}},
    {"float", {"boolean", "byte", "unsignedByte", "short", "unsignedShort"}},
    {"long", {"boolean", "byte", "unsignedByte", "short", "unsignedShort", "int", "unsignedInt"}},
    {"unsignedLong", {"boolean", "byte", "unsignedByte", "short", "unsignedShort", "int", "unsignedInt"}},
    {"int", {"boolean", "byte", "unsignedByte", "short", "unsignedShort"}},
    {"unsignedInt", {"boolean", "byte", "unsignedByte", "short", "unsignedShort"}},
    {"short", {"boolean", "byte", "unsignedByte"}},
    {"unsignedShort", {"boolean", "byte", "unsignedByte"}},
    {"unsignedByte", {"boolean"}},
};

// One scalar and one array (of one element) of every type that has values. The numbers are 1 so
// that every accepted conversion prints them unchanged.
std::vector<std::pair<Value, Value>> samples() {
  // The identity, pattern type and path are fixed; the value only serves as a sample of the type.
  const AbsolutePath address(Identity(std::string("I")), pattern_type::PatternType("common.Device"), Path("a"));
  // The time point array holds a default TimePoint. No numeric target accepts dates, so that
  // element is never printed.
  return {
      {Value(true), Value(std::vector<bool>{true})},
      {Value("1"), Value(std::vector<std::string>{"1"})},
      {Value(1.0), Value(std::vector<double>{1.0})},
      {Value(1.0f), Value(std::vector<float>{1.0f})},
      {Value(std::int64_t(1)), Value(std::vector<std::int64_t>{1})},
      {Value(std::int32_t(1)), Value(std::vector<std::int32_t>{1})},
      {Value(std::int16_t(1)), Value(std::vector<std::int16_t>{1})},
      {Value(std::int8_t(1)), Value(std::vector<std::int8_t>{1})},
      {Value(std::uint64_t(1)), Value(std::vector<std::uint64_t>{1})},
      {Value(std::uint32_t(1)), Value(std::vector<std::uint32_t>{1})},
      {Value(std::uint16_t(1)), Value(std::vector<std::uint16_t>{1})},
      {Value(std::uint8_t(1)), Value(std::vector<std::uint8_t>{1})},
      {Value(TimePoint(std::chrono::seconds(1))), Value(std::vector<TimePoint>{TimePoint()})},
      {Value(Duration(1)), Value(std::vector<Duration>{Duration(1)})},
      {Value(Path("a")), Value(std::vector<Path>{Path("a")})},
      {Value(address), Value(std::vector<AbsolutePath>{address})},
      {Value(SymbolInfo(STATE::On)), Value(SymbolInfo(STATE::On), {SymbolInfo(STATE::On)})},
  };
}

// These types have no samples and report "Not implemented" as a conversion target.
bool is_placeholder_type(VALUE_TYPE type) {
  return type == VALUE_TYPE::UNKNOWN || type == VALUE_TYPE::DECIMAL || type == VALUE_TYPE::ATTACHMENT;
}

TEST(ValueConversionTest, EveryTypePair) {
  for (const auto& [scalar, array] : samples()) {
    for (const Value& source : {scalar, array}) {
      const VALUE_TYPE from = source.get_type_info().get_type();
      const std::string from_name(value_type_name(from));
      // Walks every enumerator by number, so a new VALUE_TYPE is covered without editing the test.
      for (std::uint32_t number = 0; number < VALUE_TYPE_COUNT; ++number) {
        const auto to = static_cast<VALUE_TYPE>(number);
        const std::string to_name(value_type_name(to));
        // The label reads, for example, "short[] -> long".
        SCOPED_TRACE(from_name + (source.get_type_info().is_array() ? "[]" : "") + " -> " + to_name);

        std::string expected = "Bad value type.";
        // Same-type conversion is checked first, so it succeeds even for types ACCEPTED does not
        // list.
        if (from == to) {
          expected = "ok";
        } else if (is_placeholder_type(to)) {
          expected = "Not implemented";
        } else if (ACCEPTED.count(to_name) != 0 && ACCEPTED.at(to_name).count(from_name) != 0) {
          expected = "ok";
        }

        Value value = source;
        EXPECT_EQ(outcome([&] { value.convert(to); }), expected);
        if (expected == "ok") {
          // Conversion changes only the element type; the array flag stays as it was.
          EXPECT_EQ(value.get_type_info(), ValueTypeInfo(to, source.get_type_info().is_array()));
          if (from != to) {
            // Every sample number is 1 and true becomes 1, so each accepted conversion prints "1"
            // or "[1]".
            EXPECT_EQ(printed(value), source.get_type_info().is_array() ? "[1]" : "1");
          }
        } else {
          // A refused conversion must keep both the descriptor and the content.
          EXPECT_EQ(value.get_type_info(), source.get_type_info());
          EXPECT_TRUE(value == source);
        }
      }
    }
  }
}

TEST(ValueConversionTest, PlaceholderTypesAndInvalidTargets) {
  Value unknown;
  // Converting UNKNOWN to UNKNOWN is a same-type conversion and succeeds.
  EXPECT_EQ(outcome([&] { unknown.convert(VALUE_TYPE::UNKNOWN); }), "ok");
  // From UNKNOWN, every other target reports "Not implemented", even INT, and the value stays
  // UNKNOWN.
  for (const VALUE_TYPE target : {VALUE_TYPE::INT, VALUE_TYPE::STRING, VALUE_TYPE::DECIMAL}) {
    SCOPED_TRACE(value_type_name(target));
    EXPECT_EQ(outcome([&] { unknown.convert(target); }), "Not implemented");
    EXPECT_EQ(unknown.get_type_info(), ValueTypeInfo(VALUE_TYPE::UNKNOWN, false));
  }
  Value number(std::int32_t(1));
  // These raw enumerator numbers also report "Not implemented" and leave the int at 1.
  for (const std::uint32_t target : {5u, 18u, 20u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(outcome([&] { number.convert(static_cast<VALUE_TYPE>(target)); }), "Not implemented");
    EXPECT_EQ(number.get<std::int32_t>(), 1);
  }
}

TEST(ValueConversionTest, ElementRules) {
  struct Case {
    std::string label;
    Value source;
    VALUE_TYPE target;
    Value expected;
  };
  // Signed sources wrap modulo the target's range. For example, byte -1 becomes 65535 as an
  // unsigned short and 4294967295 as an unsigned int.
  const std::vector<Case> cases = {
      {"int to double", Value(std::int32_t(7)), VALUE_TYPE::DOUBLE, Value(7.0)},
      {"short array to long", Value(std::vector<std::int16_t>{-3, 0, 5}), VALUE_TYPE::LONG,
       Value(std::vector<std::int64_t>{-3, 0, 5})},
      {"bool array to unsigned byte", Value(std::vector<bool>{true, false}), VALUE_TYPE::UNSIGNED_BYTE,
       Value(std::vector<std::uint8_t>{1, 0})},
      {"false to double", Value(false), VALUE_TYPE::DOUBLE, Value(0.0)},
      {"int -1 to unsigned long", Value(std::int32_t(-1)), VALUE_TYPE::UNSIGNED_LONG,
       Value(std::uint64_t(18446744073709551615u))},
      {"byte -1 to unsigned short", Value(std::int8_t(-1)), VALUE_TYPE::UNSIGNED_SHORT, Value(std::uint16_t(65535))},
      {"byte -1 to unsigned int", Value(std::int8_t(-1)), VALUE_TYPE::UNSIGNED_INT, Value(std::uint32_t(4294967295u))},
      {"byte -1 to unsigned long", Value(std::int8_t(-1)), VALUE_TYPE::UNSIGNED_LONG,
       Value(std::uint64_t(18446744073709551615u))},
      {"short -1 to unsigned int", Value(std::int16_t(-1)), VALUE_TYPE::UNSIGNED_INT,
       Value(std::uint32_t(4294967295u))},
      {"unsigned short max to int", Value(std::uint16_t(65535)), VALUE_TYPE::INT, Value(std::int32_t(65535))},
      {"unsigned int max to long", Value(std::uint32_t(4294967295u)), VALUE_TYPE::LONG,
       Value(std::int64_t(4294967295))},
      {"unsigned byte 255 to short", Value(std::uint8_t(255)), VALUE_TYPE::SHORT, Value(std::int16_t(255))},
      {"int min to double", Value(std::numeric_limits<std::int32_t>::min()), VALUE_TYPE::DOUBLE, Value(-2147483648.0)},
      {"unsigned int max to double", Value(std::uint32_t(4294967295u)), VALUE_TYPE::DOUBLE, Value(4294967295.0)},
      {"short min to float", Value(std::int16_t(-32768)), VALUE_TYPE::FLOAT, Value(-32768.0f)},
      {"float to double", Value(0.1f), VALUE_TYPE::DOUBLE, Value(static_cast<double>(0.1f))},
      {"empty byte array to int", Value(std::vector<std::int8_t>{}), VALUE_TYPE::INT,
       Value(std::vector<std::int32_t>{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value value = c.source;
    // convert returns a reference to the value itself, so calls can be chained.
    Value& result = value.convert(c.target);
    EXPECT_EQ(&result, &value);
    // ASSERT stops the case on a wrong type, because comparing values of different types would
    // throw instead of failing.
    ASSERT_EQ(value.get_type_info(), c.expected.get_type_info());
    EXPECT_TRUE(value == c.expected) << printed(value) << " != " << printed(c.expected);
  }
}

TEST(ValueConversionTest, AssignWithAndWithoutConversion) {
  Value target(std::int64_t(0));
  // Without the conversion flag, an int32 does not go into an int64 target, and the target keeps
  // 0.
  EXPECT_EQ(outcome([&] { target.assign(Value(std::int32_t(5)), false); }), "Bad value type.");
  EXPECT_EQ(target.get<std::int64_t>(), 0);
  // With the flag set, the int32 5 is widened to the target's long.
  target.assign(Value(std::int32_t(5)), true);
  EXPECT_EQ(target.get<std::int64_t>(), 5);

  // The const form converts a copy and leaves its argument alone.
  const Value small(std::int16_t(-2));
  // The const form converts a copy, so small still reports SHORT afterwards.
  target.assign(small, true);
  EXPECT_EQ(target.get<std::int64_t>(), -2);
  EXPECT_EQ(small.get_type_info(), ValueTypeInfo(VALUE_TYPE::SHORT, false));

  // The rvalue form converts its argument itself.
  Value moved(std::uint8_t(9));
  target.assign(std::move(moved), true);
  EXPECT_EQ(target.get<std::int64_t>(), 9);

  // Only the type converts, never the array flag; refused conversions pass through.
  EXPECT_EQ(outcome([&] { target.assign(Value(std::vector<std::int32_t>{1}), true); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { target.assign(Value(1.5), true); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { target.assign(Value("5"), true); }), "Bad value type.");
  EXPECT_EQ(target.get<std::int64_t>(), 9);

  // An empty double array takes a converted float array. The default stream format prints 2.0 as
  // "2".
  Value array(std::vector<double>{});
  array.assign(Value(std::vector<float>{0.5f, 2.0f}), true);
  EXPECT_EQ(printed(array), "[0.5, 2]");
}

} // namespace
} // namespace kx::information_model
