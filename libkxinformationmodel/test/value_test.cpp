/*
 * Checks Value's descriptor (element type plus array flag) as each constructor sets it, along with
 * typed get, symbol reading, comparison operators, printing, building arrays from values,
 * assignment and reset. The tests are table-driven, with each case under SCOPED_TRACE. Most
 * operations need both sides to share type, array flag and, for symbols, list, and otherwise throw
 * BadValueTypeException. A default Value has type UNKNOWN and reports "Not implemented" for most
 * operations.
 */
#include "kx/information_model/structure/value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"

namespace kx::information_model {
namespace {

using namespace symbol_list;

// "ok", "Bad value type.", "Not implemented", the text of another failure.
std::string outcome(const std::function<void()>& f) {
  // Both handlers return what(), so only the message text reaches the comparisons.
  try {
    f();
  } catch (const BadValueTypeException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

std::string printed(const Value& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// Only the path varies; the identity "I" and the device pattern type are fixed.
AbsolutePath address(const std::string& path) {
  return AbsolutePath(Identity(std::string("I")), pattern_type::PatternType("common.Device"), Path(path));
}

TEST(ValueTest, ConstructorsChooseTheDescriptor) {
  struct Case {
    std::string label;
    Value value;
    VALUE_TYPE type;
    bool is_array;
  };
  // A string literal selects STRING rather than boolean. A symbol array with no elements is still
  // a SYMBOL_LIST array, and a brace list of one Value makes an array.
  const std::vector<Case> cases = {
      {"default", Value(), VALUE_TYPE::UNKNOWN, false},
      {"bool", Value(true), VALUE_TYPE::BOOLEAN, false},
      {"int8", Value(std::int8_t(-1)), VALUE_TYPE::BYTE, false},
      {"uint8", Value(std::uint8_t(1)), VALUE_TYPE::UNSIGNED_BYTE, false},
      {"int16", Value(std::int16_t(1)), VALUE_TYPE::SHORT, false},
      {"uint16", Value(std::uint16_t(1)), VALUE_TYPE::UNSIGNED_SHORT, false},
      {"int32", Value(std::int32_t(1)), VALUE_TYPE::INT, false},
      {"uint32", Value(std::uint32_t(1)), VALUE_TYPE::UNSIGNED_INT, false},
      {"int64", Value(std::int64_t(1)), VALUE_TYPE::LONG, false},
      {"uint64", Value(std::uint64_t(1)), VALUE_TYPE::UNSIGNED_LONG, false},
      {"float", Value(1.0f), VALUE_TYPE::FLOAT, false},
      {"double", Value(1.0), VALUE_TYPE::DOUBLE, false},
      {"string", Value(std::string("a")), VALUE_TYPE::STRING, false},
      {"literal", Value("a"), VALUE_TYPE::STRING, false},
      {"duration", Value(Duration(5)), VALUE_TYPE::DURATION, false},
      {"time point", Value(TimePoint()), VALUE_TYPE::DATE_TIME, false},
      {"path", Value(Path("a/b")), VALUE_TYPE::PATH, false},
      {"absolute path", Value(address("a")), VALUE_TYPE::ABSOLUTE_PATH, false},
      {"symbol", Value(SymbolInfo(QUALITY::good)), VALUE_TYPE::SYMBOL_LIST, false},
      {"bool array", Value(std::vector<bool>{true}), VALUE_TYPE::BOOLEAN, true},
      {"empty int array", Value(std::vector<std::int32_t>{}), VALUE_TYPE::INT, true},
      {"uint8 array", Value(std::vector<std::uint8_t>{1, 2}), VALUE_TYPE::UNSIGNED_BYTE, true},
      {"string array", Value(std::vector<std::string>{"a"}), VALUE_TYPE::STRING, true},
      {"duration array", Value(std::vector<Duration>{}), VALUE_TYPE::DURATION, true},
      {"time point array", Value(std::vector<TimePoint>{}), VALUE_TYPE::DATE_TIME, true},
      {"path array", Value(std::vector<Path>{Path("a")}), VALUE_TYPE::PATH, true},
      {"absolute path array", Value(std::vector<AbsolutePath>{address("")}), VALUE_TYPE::ABSOLUTE_PATH, true},
      {"symbol array", Value(SymbolInfo(STATE::Off), {}), VALUE_TYPE::SYMBOL_LIST, true},
      {"brace list of one", Value(std::initializer_list<Value>{Value(std::int32_t(3))}), VALUE_TYPE::INT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.get_type_info(), ValueTypeInfo(c.type, c.is_array));
  }
}

TEST(ValueTest, DefaultValueHasNoOperations) {
  Value unknown;
  EXPECT_EQ(unknown.get_type_info(), ValueTypeInfo(VALUE_TYPE::UNKNOWN, false));
  // get<bool> on an UNKNOWN value returns false instead of throwing.
  EXPECT_FALSE(unknown.get<bool>());
  // A copy of an UNKNOWN value is allowed, unlike assigning into one.
  Value copy(unknown);
  EXPECT_EQ(copy.get_type_info(), unknown.get_type_info());

  // Comparing, printing, assigning, resetting and building a list of only default values all
  // report "Not implemented".
  EXPECT_EQ(outcome([&] { (void)(unknown == copy); }), "Not implemented");
  EXPECT_EQ(outcome([&] { (void)(unknown < copy); }), "Not implemented");
  EXPECT_EQ(outcome([&] { printed(unknown); }), "Not implemented");
  EXPECT_EQ(outcome([&] { unknown = copy; }), "Not implemented");
  EXPECT_EQ(outcome([&] { unknown.reset(); }), "Not implemented");
  EXPECT_EQ(outcome([&] { Value list{Value(), Value()}; }), "Not implemented");
  // A default value still counts as false in a boolean list.
  const Value booleans{Value(), Value(true)};
  EXPECT_EQ(booleans.get<std::vector<bool>>(), (std::vector<bool>{false, true}));
}

TEST(ValueTest, GetChecksTheRepresentation) {
  Value number(std::int32_t(7));
  EXPECT_EQ(number.get<std::int32_t>(), 7);
  // get returns a mutable reference into the stored value.
  number.get<std::int32_t>() = 8;
  EXPECT_EQ(number.get<std::int32_t>(), 8);
  // get asks for the exact representation: another width, an array, or a symbol on an int all
  // throw.
  EXPECT_EQ(outcome([&] { number.get<std::int64_t>(); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { number.get<std::vector<std::int32_t>>(); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { number.get_symbol_info(); }), "Bad value type.");

  // A symbol array reads as SymbolArray, whose second member holds the elements.
  const Value symbols(SymbolInfo(STATE::Off), {SymbolInfo(STATE::On)});
  EXPECT_EQ(symbols.get<Value::SymbolArray>().second.size(), 1u);
  EXPECT_EQ(outcome([&] { symbols.get<SymbolInfo>(); }), "Bad value type.");
}

TEST(ValueTest, ReadingSymbols) {
  const Value state = Value(SymbolInfo(ACTIVE_PROGRAM_STATE::WaitingForUser));
  // get_symbol and get of the enum read the same symbol.
  EXPECT_EQ(state.get_symbol<ACTIVE_PROGRAM_STATE>(), ACTIVE_PROGRAM_STATE::WaitingForUser);
  EXPECT_EQ(state.get<ACTIVE_PROGRAM_STATE>(), ACTIVE_PROGRAM_STATE::WaitingForUser);
  EXPECT_EQ(state.get_symbol_info().get_name(), "WaitingForUser");
  // UNIT_STATE has a symbol of the same number, but it is another list.
  EXPECT_EQ(outcome([&] { state.get_symbol<UNIT_STATE>(); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { state.get<UNIT_STATE>(); }), "Bad value type.");
  // A plain unsigned int never reads as a symbol enum.
  EXPECT_EQ(outcome([] { Value(std::uint32_t(3)).get<ACTIVE_PROGRAM_STATE>(); }), "Bad value type.");

  // An empty symbol array keeps its list name through the prototype, but get_symbol still refuses
  // because the value is an array.
  const Value empty_array(SymbolInfo(QUALITY::bad), {});
  EXPECT_EQ(empty_array.get_symbol_info().get_list_name(), "common.Quality");
  EXPECT_EQ(outcome([&] { empty_array.get_symbol<QUALITY>(); }), "Bad value type.");
}

TEST(ValueTest, EqualityAndOrdering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string label;
    Value a;
    Value b;
    std::string eq;  // "1", "0" or the failure
    std::string lt;
  };
  // NaN is neither equal to nor less than itself, and 0.0 equals -0.0. Strings compare by unsigned
  // bytes, including embedded NULs. Paths compare as text. Two symbols from different lists are
  // neither equal nor ordered. Arrays compare element by element, a prefix sorting first, and
  // symbol arrays ignore their prototype.
  const std::vector<Case> cases = {
      {"int against double", Value(std::int32_t(1)), Value(1.0), "Bad value type.", "Bad value type."},
      {"int against int array", Value(std::int32_t(1)), Value(std::initializer_list<Value>{Value(std::int32_t(1))}), "Bad value type.",
       "Bad value type."},
      {"equal ints", Value(std::int32_t(1)), Value(std::int32_t(1)), "1", "0"},
      {"signed order", Value(std::int8_t(-1)), Value(std::int8_t(1)), "0", "1"},
      {"unsigned order", Value(std::uint64_t(1)), Value(std::uint64_t(0xFFFFFFFFFFFFFFFFu)), "0", "1"},
      {"false before true", Value(false), Value(true), "0", "1"},
      {"nan", Value(nan), Value(nan), "0", "0"},
      {"signed zeros", Value(0.0), Value(-0.0), "1", "0"},
      {"strings by unsigned bytes", Value("a"), Value("\xC3\xA4"), "0", "1"},
      {"prefix first", Value("ab"), Value("abc"), "0", "1"},
      {"string with nul", Value(std::string("a\0b", 3)), Value(std::string("a\0c", 3)), "0", "1"},
      {"durations", Value(Duration(-5)), Value(Duration(3)), "0", "1"},
      {"time points", Value(TimePoint(std::chrono::nanoseconds(1))), Value(TimePoint(std::chrono::nanoseconds(2))),
       "0", "1"},
      {"paths", Value(Path("a/b")), Value(Path("a/./b")), "0", "0"},
      {"absolute paths by text", Value(address("b")), Value(address("a/z")), "0", "0"},
      {"same absolute path", Value(address("a")), Value(address("x/../a")), "1", "0"},
      {"symbols of one list", Value(SymbolInfo(STATE::Off)), Value(SymbolInfo(STATE::On)), "0", "1"},
      {"symbols of two lists", Value(SymbolInfo(STATE::On)), Value(SymbolInfo(UNIT_STATE::Idle)), "0", "0"},
      {"prefix array", Value(std::vector<std::int32_t>{1, 2}), Value(std::vector<std::int32_t>{1, 2, 3}), "0",
       "1"},
      {"later element decides", Value(std::vector<std::int32_t>{1, 3}), Value(std::vector<std::int32_t>{1, 2, 3}),
       "0", "0"},
      {"empty arrays", Value(std::vector<std::int32_t>{}), Value(std::vector<std::int32_t>{}), "1", "0"},
      {"bool arrays", Value(std::vector<bool>{true, false}), Value(std::vector<bool>{true, true}), "0", "1"},
      {"first unequal pair decides even with nan", Value(std::vector<double>{nan, 1.0}),
       Value(std::vector<double>{nan, 2.0}), "0", "0"},
      {"symbol arrays ignore the prototype", Value(SymbolInfo(STATE::Off), {SymbolInfo(STATE::On)}),
       Value(SymbolInfo(STATE::Error), {SymbolInfo(STATE::On)}), "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The result travels as exception text, so "0", "1" and a failure all compare as strings
    // through outcome.
    EXPECT_EQ(outcome([&] { if (!(c.a == c.b)) throw std::runtime_error("0"); else throw std::runtime_error("1"); }),
              c.eq);
    EXPECT_EQ(outcome([&] { if (!(c.a < c.b)) throw std::runtime_error("0"); else throw std::runtime_error("1"); }),
              c.lt);
    // When == answers, the other four operators must agree with == and <.
    if (c.eq == "1" || c.eq == "0") {
      EXPECT_EQ(c.a != c.b, c.eq == "0");
      EXPECT_EQ(c.a > c.b, c.b < c.a);
      EXPECT_EQ(c.a <= c.b, !(c.b < c.a));
      EXPECT_EQ(c.a >= c.b, !(c.a < c.b));
    } else {
      // When == throws, != throws the same text; >, <= and >= all fail with the < outcome.
      EXPECT_EQ(outcome([&] { (void)(c.a != c.b); }), c.eq);
      EXPECT_EQ(outcome([&] { (void)(c.a > c.b); }), c.lt);
      EXPECT_EQ(outcome([&] { (void)(c.a <= c.b); }), c.lt);
      EXPECT_EQ(outcome([&] { (void)(c.a >= c.b); }), c.lt);
    }
  }
}

// Booleans print as 1 and 0 unless boolalpha is set, and unsigned bytes print as numbers. Strings
// print raw, without quotes or escapes. Doubles use the default six significant digits. Symbols
// print as name(number).
TEST(ValueTest, Printing) {
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value{Value(std::int32_t(1)), Value(std::int32_t(2))}, "[1, 2]"},
      {Value(std::vector<std::string>{}), "[]"},
      {Value(std::vector<bool>{true, false}), "[1, 0]"},
      {Value(std::uint8_t(65)), "65"},
      {Value(std::int8_t(-65)), "-65"},
      {Value(std::vector<std::uint8_t>{65, 66}), "[65, 66]"},
      {Value("a \"b\"\n"), "a \"b\"\n"},
      {Value(std::vector<std::string>{"a", "b c"}), "[a, b c]"},
      {Value(0.1f), "0.1"},
      {Value(1.0 / 3.0), "0.333333"},
      {Value(std::uint64_t(18446744073709551615u)), "18446744073709551615"},
      {Value(std::int64_t(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808"},
      {Value(Duration(3661000)), "1:01:01 h"},
      {Value(TimePoint(std::chrono::seconds(1600000000))), "2020-09-13T12:26:40.000Z"},
      {Value(Path("a/./b")), "a/./b"},
      {Value(address("a")), "solvanta:///I/v2/items/common.Device/a"},
      {Value(SymbolInfo(QUALITY::good)), "good(14)"},
      {Value(SymbolInfo(QUALITY::bad), {SymbolInfo(QUALITY::good), SymbolInfo(QUALITY::uncertain)}),
       "[good(14), uncertain(9)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(printed(c.value), c.text);
  }
  std::ostringstream alpha;
  alpha << std::boolalpha << Value(true);
  EXPECT_EQ(alpha.str(), "true");
}

TEST(ValueTest, ArrayFromValues) {
  struct Case {
    std::string label;
    std::vector<Value> values;
    std::string result;  // the printed array or the failure
  };
  // An empty list throws. The element type comes from the last value, so an earlier element of
  // another type, an array element or an element from another symbol list throws.
  const std::vector<Case> cases = {
      {"empty", {}, "Vector of values cannot be empty!"},
      {"type of the last element", {Value(std::int32_t(1)), Value(std::int64_t(2))}, "Bad value type."},
      {"same type", {Value(std::int64_t(1)), Value(std::int64_t(2))}, "[1, 2]"},
      {"last element an array", {Value(std::int32_t(1)), Value(std::vector<std::int32_t>{2})}, "Bad value type."},
      {"default value last", {Value(true), Value()}, "Not implemented"},
      {"one element", {Value("x")}, "[x]"},
      {"symbols of one list", {Value(SymbolInfo(STATE::On)), Value(SymbolInfo(STATE::Off))}, "[On(1), Off(0)]"},
      {"symbols of two lists", {Value(SymbolInfo(STATE::On)), Value(SymbolInfo(UNIT_STATE::Off))},
       "Bad value type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string result;
    try {
      const Value array(c.values);
      EXPECT_TRUE(array.get_type_info().is_array());
      // The array's element type equals the last input's type.
      EXPECT_EQ(array.get_type_info().get_type(), c.values.back().get_type_info().get_type());
      result = printed(array);
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result);
  }
  const Value symbols{Value(SymbolInfo(STATE::Error)), Value(SymbolInfo(STATE::On))};
  // The symbol prototype is the first element, while the type check uses the last.
  EXPECT_EQ(symbols.get_symbol_info().get_name(), "Error") << "the prototype is the first element";
}

TEST(ValueTest, AssignmentKeepsTheDescriptor) {
  Value target(std::int64_t(1));
  // Assignment keeps the target's type and array flag. A mismatch throws and leaves the old value.
  EXPECT_EQ(outcome([&] { target = Value(std::int32_t(2)); }), "Bad value type.");
  EXPECT_EQ(outcome([&] { target = Value(std::vector<std::int64_t>{2}); }), "Bad value type.");
  EXPECT_EQ(target.get<std::int64_t>(), 1);
  target = Value(std::int64_t(5));
  EXPECT_EQ(target.get<std::int64_t>(), 5);

  Value state = Value(SymbolInfo(STATE::Off));
  // For symbols the list must also match; a symbol from another list is refused.
  EXPECT_EQ(outcome([&] { state = Value(SymbolInfo(UNIT_STATE::Idle)); }), "Bad value type.");
  EXPECT_EQ(state.get_symbol<STATE>(), STATE::Off);
  state = Value(SymbolInfo(STATE::Error));
  EXPECT_EQ(state.get_symbol<STATE>(), STATE::Error);

  Value states(SymbolInfo(STATE::Off), {});
  EXPECT_EQ(outcome([&] { states = Value(SymbolInfo(QUALITY::good), {SymbolInfo(QUALITY::good)}); }),
            "Bad value type.");
  // Assigning an array from the same list replaces the prototype as well, so the name becomes "On"
  // while the elements print "[Error(2)]".
  states = Value(SymbolInfo(STATE::On), {SymbolInfo(STATE::Error)});
  EXPECT_EQ(states.get_symbol_info().get_name(), "On");
  EXPECT_EQ(printed(states), "[Error(2)]");

  Value moved_from(std::vector<std::string>{"a"});
  // A moved-from value keeps its descriptor, so it can still take a value of the same kind.
  const Value moved_to(std::move(moved_from));
  EXPECT_EQ(moved_from.get_type_info(), ValueTypeInfo(VALUE_TYPE::STRING, true));
  EXPECT_NO_THROW(moved_from = Value(std::vector<std::string>{"b"}));
  EXPECT_EQ(printed(moved_from), "[b]");
}

TEST(ValueTest, Reset) {
  struct Case {
    std::string label;
    Value value;
    std::string result;  // the printed value after reset, or the failure
  };
  // Numbers reset to 0 and strings and paths to empty. A time point resets to the zero time point
  // and a duration to zero, and arrays become empty. A scalar absolute path or symbol throws
  // instead.
  const std::vector<Case> cases = {
      {"bool", Value(true), "0"},
      {"byte", Value(std::int8_t(-4)), "0"},
      {"unsigned long", Value(std::uint64_t(9)), "0"},
      {"float", Value(2.5f), "0"},
      {"double", Value(2.5), "0"},
      {"string", Value("x"), ""},
      {"time point", Value(TimePoint(std::chrono::hours(1))), "1970-01-01T00:00:00.000Z"},
      {"duration", Value(Duration(60000)), "0:00 min"},
      {"path", Value(Path("a/b")), ""},
      {"long array", Value(std::vector<std::int64_t>{1}), "[]"},
      {"absolute path array", Value(std::vector<AbsolutePath>{address("a")}), "[]"},
      {"symbol array", Value(SymbolInfo(QUALITY::good), {SymbolInfo(QUALITY::bad)}), "[]"},
      {"absolute path", Value(address("a")), "Bad value type."},
      {"symbol", Value(SymbolInfo(QUALITY::good)), "Bad value type."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Value value = c.value;
    const std::string before = printed(value);
    std::string result;
    try {
      // reset returns the value itself, and the descriptor stays unchanged.
      result = printed(value.reset());
      EXPECT_EQ(value.get_type_info(), c.value.get_type_info());
    } catch (const std::exception& e) {
      result = e.what();
      // A refused reset leaves the printed value as it was.
      EXPECT_EQ(printed(value), before);
    }
    EXPECT_EQ(result, c.result);
  }
  // Resetting a symbol array empties it but keeps the prototype's list.
  Value symbols(SymbolInfo(QUALITY::good), {SymbolInfo(QUALITY::bad)});
  symbols.reset();
  EXPECT_EQ(symbols.get_symbol_info().get_list_name(), "common.Quality");
}

} // namespace
} // namespace kx::information_model
