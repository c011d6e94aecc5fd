/*
 * Checks the JSON helpers for configuration: naming value kinds, deciding whether a parsed value
 * fits an expected kind, throwing ConfigurationException for wrong or missing members, printing
 * documents, and parsing with a nesting limit. The error texts of check_value_type and
 * check_member embed the names from value_type_to_string. parse on text, parse on a stream and
 * parse_first, which reads one value and leaves what follows, must all equal nlohmann's own parse
 * within the limit and throw NestingTooDeep beyond it.
 */
#include "kx/gateway/utils/json.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include <string>

#include "kx/gateway/exceptions.hpp"

namespace kx::utils::json {
namespace {

using nlohmann::json;
using value_t = json::value_t;

TEST(JsonUtilsTest, NamesEveryValueKind) {
  // 200 is cast to value_t though no enumerator has that value, so the fallback name "unknown" is
  // covered.
  const std::pair<value_t, const char*> cases[] = {
      {value_t::null, "null"},          {value_t::object, "object"},
      {value_t::array, "array"},        {value_t::string, "string"},
      {value_t::boolean, "boolean"},    {value_t::number_integer, "int"},
      {value_t::number_unsigned, "uint"}, {value_t::number_float, "real"},
      {value_t::binary, "binary"},      {value_t::discarded, "discarded"},
      {static_cast<value_t>(200), "unknown"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(value_type_to_string(kind), name);
  }
}

TEST(JsonUtilsTest, TypeCompatibility) {
  struct Case {
    value_t expected;
    const char* value;  // JSON text
    bool compatible;
  };
  // nlohmann parses a non-negative integer literal as number_unsigned, so "5" must still count as
  // int. A real expectation takes any integer, unsigned rejects a negative, no integer kind
  // accepts "5.0", and booleans and numbers never mix.
  const Case cases[] = {
      {value_t::number_integer, "-5", true},
      {value_t::number_integer, "5", true},  // parsed as unsigned
      {value_t::number_integer, "5.0", false},
      {value_t::number_unsigned, "5", true},
      {value_t::number_unsigned, "-5", false},
      {value_t::number_unsigned, "5.0", false},
      {value_t::number_float, "5.5", true},
      {value_t::number_float, "5", true},
      {value_t::number_float, "-5", true},
      {value_t::number_float, "true", false},
      {value_t::boolean, "true", true},
      {value_t::boolean, "1", false},
      {value_t::string, "\"x\"", true},
      {value_t::string, "null", false},
      {value_t::null, "null", true},
      {value_t::object, "{}", true},
      {value_t::object, "[]", false},
      {value_t::array, "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(value_type_to_string(c.expected)) + " <- " + c.value);
    EXPECT_EQ(is_type_compatible(c.expected, json::parse(c.value)), c.compatible);
  }
}

TEST(JsonUtilsTest, CheckValueTypeThrowsWithBothKinds) {
  // An integer satisfies a real expectation, so nothing is thrown.
  EXPECT_NO_THROW(check_value_type(value_t::number_float, json(3)));
  try {
    check_value_type(value_t::string, json::array());
    FAIL() << "no exception";
  } catch (const kx::gateway::ConfigurationException& e) {
    EXPECT_STREQ(e.what(),
                 "Erroneous configuration: type mismatch for json value (expecting 'string', found 'array')");
  }
}

TEST(JsonUtilsTest, CheckMemberAndHasMember) {
  struct Case {
    const char* document;
    const char* name;
    value_t expected;
    const char* error;  // nullptr: passes
  };
  // has_member is true exactly when check_member passes. A document that is not an object, or
  // lacks the exact case-sensitive key, reports a missing member; a present member of the wrong
  // kind, null included, reports a mismatch naming both kinds.
  const Case cases[] = {
      {R"({"x":5})", "x", value_t::number_float, nullptr},
      {R"({"x":-5})", "x", value_t::number_integer, nullptr},
      {R"({"x":"a"})", "x", value_t::string, nullptr},
      {R"({"x":5.0})", "x", value_t::number_integer,
       "Erroneous configuration: type mismatch for member 'x' (expecting 'int', found 'real')"},
      {R"({"x":null})", "x", value_t::string,
       "Erroneous configuration: type mismatch for member 'x' (expecting 'string', found 'null')"},
      {R"({"y":5})", "x", value_t::number_integer, "Erroneous configuration: missing member 'x'"},
      {R"([])", "x", value_t::string, "Erroneous configuration: missing member 'x'"},
      {R"(["x"])", "x", value_t::string, "Erroneous configuration: missing member 'x'"},
      {R"("x")", "x", value_t::string, "Erroneous configuration: missing member 'x'"},
      {R"(null)", "x", value_t::null, "Erroneous configuration: missing member 'x'"},
      {R"({"X":1})", "x", value_t::number_integer, "Erroneous configuration: missing member 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " " + c.name);
    const json document = json::parse(c.document);
    EXPECT_EQ(has_member(c.name, c.expected, document), c.error == nullptr);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(check_member(c.name, c.expected, document));
      continue;
    }
    try {
      check_member(c.name, c.expected, document);
      ADD_FAILURE() << "no exception";
    } catch (const kx::gateway::ConfigurationException& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(JsonUtilsTest, ToStringForms) {
  struct Case {
    const char* document;
    bool pretty;
    const char* expected;
  };
  // A null document prints as "{}" with no newline in either form, every other value ends with a
  // newline. Keys come out sorted, so "a" precedes "b", the pretty form indents one tab per level,
  // and valid multi-byte UTF-8 passes through unchanged.
  const Case cases[] = {
      {"null", false, "{}"},
      {"null", true, "{}"},
      {"{}", false, "{}\n"},
      {R"({ "b" : [1, 2.5, "x"], "a": {"c": null} })", false, "{\"a\":{\"c\":null},\"b\":[1,2.5,\"x\"]}\n"},
      {R"({"a":[1]})", true, "{\n\t\"a\": [\n\t\t1\n\t]\n}\n"},
      {"\"\xC2\xB0" "C\"", false, "\"\xC2\xB0" "C\"\n"},
      {"true", false, "true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(to_string(json::parse(c.document), c.pretty), c.expected);
  }
}

TEST(JsonUtilsTest, ToStringReplacesInvalidUtf8) {
  const json value = {{"serial", std::string("SN\xFF" "1")}};
  // Each invalid sequence, a stray byte or a lead byte cut off at the end of the string, comes out
  // as the same three-byte replacement, so the rest of the output survives.
  EXPECT_EQ(to_string(value), "{\"serial\":\"SN\xEF\xBF\xBD" "1\"}\n");
  EXPECT_EQ(to_string(json(std::string("\xC3"))), "\"\xEF\xBF\xBD\"\n");
}

}  // namespace
TEST(JsonUtilsTest, ParseLimitsTheNesting) {
  // nested(n) puts n arrays inside one another: nested(2) is "[[]]", depth 2.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string objects = "1";
  // Wrapping 1 in MAX_DEPTH objects reaches exactly the limit; the case that puts it inside an
  // array goes one level past it.
  for (int i = 0; i < MAX_DEPTH; ++i) objects = "{\"k\":" + objects + "}";
  // Many objects in one array (read in quadratic time by a parse with a callback); brackets and
  // escapes inside strings.
  std::string many = "[{}";
  for (int i = 0; i < 100000; ++i) many += ",{}";
  many += "]";
  const std::string strings = R"([{"k\"[{":"]}\\"},"\"[[[\\\\\"]]",[["{\u005b}"]]])";
  const struct {
    std::string text;
    bool deep;
  } cases[] = {
      {nested(MAX_DEPTH), false},
      {objects, false},
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {many, false},
      {strings, false},
      {"[" + strings + "," + nested(MAX_DEPTH - 1) + "]", false},
      {std::string(MAX_DEPTH, '[') + strings + std::string(MAX_DEPTH, ']'), true},
      {nested(MAX_DEPTH + 1), true},
      {"[" + objects + "]", true},
      {nested(100000), true},
  };
  // Depth traces: "[" + strings + "," + nested(MAX_DEPTH - 1) + "]" peaks at 1 + (MAX_DEPTH - 1) =
  // MAX_DEPTH and passes, MAX_DEPTH brackets around strings reach MAX_DEPTH + 3 and throw, and
  // nested(100000) must throw rather than recurse that deep.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.deep) {
      EXPECT_THROW(parse(c.text), NestingTooDeep);
      std::istringstream stream(c.text);
      EXPECT_THROW(parse(stream), NestingTooDeep);
      // parse_first stops after the first value, so the trailing word stays in the stream and does
      // not cause an error.
      std::istringstream first(c.text + " trailing");
      EXPECT_THROW(parse_first(first), NestingTooDeep);
    } else {
      // Equality with nlohmann's parse shows the depth check changes no accepted result.
      EXPECT_EQ(parse(c.text), json::parse(c.text));
      std::istringstream stream(c.text);
      EXPECT_EQ(parse(stream), json::parse(c.text));
      std::istringstream first(c.text + " trailing");
      EXPECT_EQ(parse_first(first), json::parse(c.text));
    }
  }
  // The parser's own refusals are unchanged: comments, text after the value, malformed text.
  for (const std::string text : {"// c\n{}", "{} x", "{\"a\":", ""}) {
    EXPECT_THROW(parse(text), json::parse_error) << text;
  }
  // "{} x" is absent because parse_first accepts text after the value; a lone "]" has no value to
  // start with.
  for (const std::string text : {"// c\n{}", "{\"a\":", "", "]"}) {
    std::istringstream stream(text);
    EXPECT_THROW(parse_first(stream), json::parse_error) << text;
  }
  try {
    parse(nested(200));
    FAIL();
  } catch (const json::exception& e) {
    // Text nested 200 levels is caught as json::exception, and the message names 128 levels as the
    // limit.
    EXPECT_STREQ(e.what(), "JSON document nested deeper than 128 levels");
  }
}

}  // namespace kx::utils::json
