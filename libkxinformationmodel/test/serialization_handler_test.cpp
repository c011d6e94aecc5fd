/*
 * Checks SerializationHandler, which writes items of a Domain tree into a JSON object keyed by
 * absolute path and applies such a document back to a tree. Writing runs serialize, then get_json,
 * write or write_file_atomically. Reading runs read or set_json, then either deserialize into an
 * existing subtree or deserialize_whole_tree to build items in an empty domain. A PROPERTIES bit
 * mask picks the fields written or applied, and an optional depth bounds how far below the
 * starting item the walk goes. The fixture gives its variables fixed time stamps so that whole
 * documents compare as exact text.
 */
#include "kx/information_model/serialization/serialization_handler.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <typeinfo>
#include <vector>

#include "kx/information_model/serialization/value_json.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/link.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using namespace kx::information_model;
using kx::information_model::serialization::PROPERTIES;
using kx::information_model::serialization::SerializationHandler;
using nlohmann::json;

const std::string IDENTITY_TEXT = "069ec80b-b9d3-5e66-b267-96c7e2743770";
// These stamps are given to each fixture variable; WRITTEN keeps its milliseconds in every written
// document.
const char* const WRITTEN = "2026-12-15T05:00:00.123Z";
const char* const MODIFIED = "2026-12-01T00:00:00.000Z";

// Writes the handler's document as text with keys sorted and nested levels indented by tabs, as
// the expected strings show.
std::string written(const SerializationHandler& handler) {
  std::ostringstream out;
  handler.write(out);
  return out.str();
}

// Names the first failure of f as a short string. A BadValueTypeException gives its text behind
// that name. A nlohmann error gives only its numeric id: 302 for a value of the wrong JSON type,
// 304 and 305 for a keyed access into a non-object, and 403 for a missing key. A std::bad_cast
// gives "bad_cast", and any other std::exception gives its what(). The json and bad_cast catches
// come before std::exception because both types derive from it.
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const BadValueTypeException& e) {
    return std::string("BadValueTypeException ") + e.what();
  } catch (const json::exception& e) {
    return "json " + std::to_string(e.id);
  } catch (const std::bad_cast&) {
    return "bad_cast";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

// A device with variables of several kinds and fixed time stamps.
class SerializationTest : public ::testing::Test {
protected:
  // Builds one device under root: Name with order 2, Temperature with every optional property and
  // two on-changed callbacks, Counts with order 5, a symbol State, a float Ratio, and an empty
  // Units collection without identity.
  void SetUp() override {
    Domain& device = root.put_domain("Device", Domain(pattern_type::DEVICE, "Incubator", Identity(IDENTITY_TEXT)), std::nullopt);
    device.put_variable("Name", Variable(Value("Lab 1"), "name"), 2);
    Variable& temperature = device.put_variable("Temperature", Variable(Value(37.5), "temperature"), std::nullopt);
    temperature.set_quality(symbol_list::QUALITY::uncertain);
    temperature.set_limit(symbol_list::LIMIT::high);
    temperature.set_engineering_unit("\xc2\xb0" "C");
    temperature.set_writable(true);
    temperature.set_range(Range<Value>(Value(0.0), Value(100.0)));
    temperature.set_delta(Delta<Value>(Value(0.5), Value(1.0)));
    temperature.set_fractional_digits(1);
    temperature.set_history_kind(symbol_list::HISTORY_KIND::historyAvailable);
    temperature.set_default_value(Value(20.0));
    temperature.set_on_change([](Variable&, Value&) {});
    // The "persist" callback records every call in calls, so tests can count how often a change
    // reached Temperature.
    temperature.insert_on_changed("persist", [this](const Variable& v, const Value&) { calls.push_back("persist " + v.get_name().as_string()); });
    temperature.insert_on_changed("log", [](const Variable&, const Value&) {});
    device.put_variable("Counts", Variable(Value(std::vector<std::int32_t>{1, 2}), ""), 5);
    device.put_variable("State", Variable(Value(SymbolInfo(symbol_list::ALARM_STATE::WarnHigh)), ""), std::nullopt);
    device.put_variable("Ratio", Variable(Value(0.1f), ""), std::nullopt);
    device.put_domain("Units", Domain(pattern_type::PatternType("common.Collection[common.Unit]"), "", std::nullopt), std::nullopt);
    // The stamps are set after every other setter, so each of the five variables ends up holding
    // exactly WRITTEN and MODIFIED, whatever those setters did.
    for (const char* name : {"Name", "Temperature", "Counts", "State", "Ratio"}) {
      Variable& v = device.get_variable(name);
      v.set_timestamp(date_time_from_iso8601_string(WRITTEN));
      v.set_modified_timestamp(date_time_from_iso8601_string(MODIFIED));
    }
  }

  Variable& variable(const char* path) { return root.get_variable(path); }

  // The root has pattern type ANY, an empty description and no identity; the "/" case of
  // WrittenDocuments writes that empty description.
  Domain root{pattern_type::ANY, "", std::nullopt};
  std::vector<std::string> calls;
};

TEST_F(SerializationTest, WrittenDocuments) {
  struct Case {
    const char* path;
    // A bit mask where 16 is the value, 8 the value type, 32 the time stamp and 64 the modified
    // time stamp. 432 adds quality and limit (128 and 256, in some order), and 524287 sets the low
    // 19 bits. "type", and "order" where a variable has one, are written under every mask.
    std::uint32_t properties;
    // With no depth the whole subtree is walked; 0 writes only the item, and 1 adds its direct
    // children.
    std::optional<std::size_t> depth;
    std::string expected;
  };
  // Under the full mask a variable writes every unset optional as null (Counts), while a domain
  // without identity leaves that key out (Units). A float is written widened, so 0.1f appears as
  // 0.10000000149011612.
  const std::vector<Case> cases = {
      {"/Device", 16, std::nullopt, R"({
	"/Device": {
		"type": "domain"
	},
	"/Device/Counts": {
		"order": 5,
		"type": "variable",
		"value": [
			1,
			2
		]
	},
	"/Device/Name": {
		"order": 2,
		"type": "variable",
		"value": "Lab 1"
	},
	"/Device/Ratio": {
		"type": "variable",
		"value": 0.10000000149011612
	},
	"/Device/State": {
		"type": "variable",
		"value": "WarnHigh"
	},
	"/Device/Temperature": {
		"type": "variable",
		"value": 37.5
	},
	"/Device/Units": {
		"type": "domain"
	}
})"},
      {"/Device", 120, 1, R"({
	"/Device": {
		"type": "domain"
	},
	"/Device/Counts": {
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"order": 5,
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": [
			1,
			2
		],
		"valueType": "seq/int"
	},
	"/Device/Name": {
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"order": 2,
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": "Lab 1",
		"valueType": "string"
	},
	"/Device/Ratio": {
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": 0.10000000149011612,
		"valueType": "float"
	},
	"/Device/State": {
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": "WarnHigh",
		"valueType": "symbollist/common.AlarmState"
	},
	"/Device/Temperature": {
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": 37.5,
		"valueType": "double"
	},
	"/Device/Units": {
		"type": "domain"
	}
})"},
      {"/Device/Temperature", 432, 0, R"({
	"/Device/Temperature": {
		"limit": "high",
		"quality": "uncertain",
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": 37.5
	}
})"},
      {"/Device/Temperature", 524287, 0, R"({
	"/Device/Temperature": {
		"defaultValue": 20.0,
		"delta": [
			0.5,
			1.0
		],
		"description": "temperature",
		"eu": "°C",
		"fractionalDigits": 1,
		"hasOnChange": true,
		"history_kind": "historyAvailable",
		"limit": "high",
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"onChangedNames": [
			"log",
			"persist"
		],
		"quality": "uncertain",
		"range": [
			0.0,
			100.0
		],
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": 37.5,
		"valueType": "double",
		"writable": true
	}
})"},
      {"/Device/Counts", 524287, std::nullopt, R"({
	"/Device/Counts": {
		"defaultValue": null,
		"delta": null,
		"description": "",
		"eu": "",
		"fractionalDigits": null,
		"hasOnChange": false,
		"history_kind": null,
		"limit": "none",
		"modified_timestamp": "2026-12-01T00:00:00.000Z",
		"onChangedNames": [],
		"order": 5,
		"quality": "good",
		"range": null,
		"timestamp": "2026-12-15T05:00:00.123Z",
		"type": "variable",
		"value": [
			1,
			2
		],
		"valueType": "seq/int",
		"writable": null
	}
})"},
      {"/Device", 524287, 0, R"({
	"/Device": {
		"description": "Incubator",
		"hasChildren": true,
		"identity": "069ec80b-b9d3-5e66-b267-96c7e2743770",
		"patternType": "common.Device",
		"type": "domain"
	}
})"},
      {"/Device/Units", PROPERTIES::PATTERN_TYPE | PROPERTIES::HAS_CHILDREN | PROPERTIES::IDENTITY, 0, R"({
	"/Device/Units": {
		"hasChildren": false,
		"patternType": "common.Collection[common.Unit]",
		"type": "domain"
	}
})"},
      {"/", PROPERTIES::DESCRIPTION, 0, R"({
	"/": {
		"description": "",
		"type": "domain"
	}
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.properties));
    // Each case gets a fresh handler, so entries from earlier cases never appear.
    SerializationHandler handler;
    handler.serialize(root.get_item(Path(c.path), false), c.properties, c.depth);
    EXPECT_EQ(written(handler), c.expected);
  }
}

TEST_F(SerializationTest, EntriesAccumulateAndAreReplacedWhole) {
  SerializationHandler handler;
  // A new handler holds an empty object and writes "{}"; after clear() the document is null
  // instead.
  EXPECT_EQ(handler.get_json(), json::object());
  EXPECT_EQ(written(handler), "{}");
  handler.serialize(variable("/Device/Name"), PROPERTIES::ALL, std::nullopt);
  handler.serialize(variable("/Device/Counts"), PROPERTIES::VALUE, std::nullopt);
  // The second write of Name replaces its whole entry: the value-only entry keeps no time stamps
  // or other fields from the first, full write.
  handler.serialize(variable("/Device/Name"), PROPERTIES::VALUE, std::nullopt);
  EXPECT_EQ(handler.get_json(), json::parse(R"({"/Device/Counts": {"order": 5, "type": "variable", "value": [1, 2]},
                                                "/Device/Name": {"order": 2, "type": "variable", "value": "Lab 1"}})"));
  handler.clear();
  EXPECT_TRUE(handler.get_json().is_null());
  // Serializing into the null document left by clear() still works and yields an object with
  // exactly one entry.
  handler.serialize(variable("/Device/Ratio"), PROPERTIES::VALUE, 0);
  EXPECT_EQ(handler.get_json().size(), 1u);
}

TEST_F(SerializationTest, WritingFailures) {
  root.put_link("/Device/M", Link(Path("Name")), 3);
  SerializationHandler handler;
  EXPECT_EQ(failure_of([&] { handler.serialize(root.get_domain("Device"), PROPERTIES::VALUE, std::nullopt); }),
            "Unknown item type");
  // Children before the link (in child order: Name 2, M 3, Counts 5, ...) are written, the domain is not.
  EXPECT_EQ(handler.get_json(), json::parse(R"({"/Device/Name": {"order": 2, "type": "variable", "value": "Lab 1"}})"));

  // With an array as the document, writing an entry fails with id 305, the keyed access into a
  // non-object, and the array stays as it was.
  const json array = json::array({1});
  handler.set_json(array);
  EXPECT_EQ(failure_of([&] { handler.serialize(variable("/Device/Name"), PROPERTIES::VALUE, 0); }), "json 305");
  EXPECT_EQ(handler.get_json(), array);

  handler.clear();
  // A Value built without an argument cannot be written, and the failure is the text "Not
  // implemented".
  root.put_variable("/Device/Decimal", Variable(Value(), ""), std::nullopt);
  EXPECT_EQ(failure_of([&] { handler.serialize(variable("/Device/Decimal"), PROPERTIES::VALUE, 0); }), "Not implemented");
}

TEST_F(SerializationTest, InvalidUtf8IsReplacedWhenWriting) {
  // Assigning a Value to the variable replaces its value. The byte 0xff is not valid UTF-8, so it
  // is written as U+FFFD, the bytes EF BF BD.
  variable("/Device/Name") = Value(std::string("Lab \xff"));
  SerializationHandler handler;
  handler.serialize(variable("/Device/Name"), PROPERTIES::VALUE, 0);
  EXPECT_NE(written(handler).find("\"Lab \xef\xbf\xbd\""), std::string::npos);
}

TEST_F(SerializationTest, PersistenceRoundTripThroughAFile) {
  kx::testsupport::TempDir dir;
  const std::string file = dir.file("persistence.json");
  SerializationHandler writer;
  // Mask 120 writes value type, value and both time stamps, which are exactly what the restore
  // below compares.
  writer.serialize(root.get_domain("Device"), 120, std::nullopt);
  writer.write_file_atomically(file);
  EXPECT_EQ(kx::testsupport::read_file(file), written(writer));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A tree of the same shape with other values gets the persisted ones back.
  Domain fresh(pattern_type::ANY, "", std::nullopt);
  // The absolute paths create Device on the way. Temperature is left out of this tree, so its
  // entry in the file finds no item and is not used.
  fresh.put_variable("/Device/Name", Variable(Value("unnamed"), ""), 2);
  fresh.put_variable("/Device/Counts", Variable(Value(std::vector<std::int32_t>{}), ""), 5);
  fresh.put_variable("/Device/State", Variable(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle)), ""), std::nullopt);
  fresh.put_variable("/Device/Ratio", Variable(Value(0.0f), ""), std::nullopt);
  std::vector<std::string> seen;
  // Only Name gets a callback, so exactly one call is expected: the value read from the file,
  // after the placeholder it replaced.
  fresh.get_variable("/Device/Name").insert_on_changed("persist", [&](const Variable& v, const Value& previous) {
    seen.push_back(v.get_value().get<std::string>() + " after " + previous.get<std::string>());
  });

  SerializationHandler reader;
  std::istringstream in(kx::testsupport::read_file(file));
  ASSERT_TRUE(reader.read(in));
  fresh.lock();
  // The full mask with no depth applies every stored field, time stamps included, to each item of
  // fresh that has an entry.
  reader.deserialize(fresh, PROPERTIES::ALL, std::nullopt);
  fresh.unlock();
  EXPECT_EQ(seen, (std::vector<std::string>{"Lab 1 after unnamed"}));
  for (const char* path : {"/Device/Name", "/Device/Counts", "/Device/State", "/Device/Ratio"}) {
    SCOPED_TRACE(path);
    const Variable& restored = fresh.get_variable(path);
    EXPECT_EQ(restored.get_value(), variable(path).get_value());
    EXPECT_EQ(restored.get_timestamp(), variable(path).get_timestamp());
    EXPECT_EQ(restored.get_modified_timestamp(), variable(path).get_modified_timestamp());
  }

  // Rewriting keeps the mode of the existing file and leaves no temporary behind.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Name is written again with the full mask into the same writer, replacing its entry. The new
  // file content therefore differs from the first, and the comparison below shows the rewrite took
  // place.
  writer.serialize(variable("/Device/Name"), PROPERTIES::ALL, 0);
  writer.write_file_atomically(file);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(kx::testsupport::read_file(file), written(writer));
  EXPECT_THROW(writer.write_file_atomically(dir.file("missing/persistence.json")), std::system_error);
}

TEST_F(SerializationTest, ReadKeepsTheDocumentWhenTheTextDoesNotParse) {
  SerializationHandler handler;
  handler.set_json(json::parse(R"({"/a": {"type": "domain"}})"));
  const json before = handler.get_json();
  // This is an object around 200 nested arrays. It is well-formed JSON, yet read() refuses it just
  // like the empty, truncated, commented and misspelled texts.
  const std::string deep = "{\"/b\": " + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& text : {std::string(), std::string("{\"/b\": [1, 2"), std::string("{\"/b\": 1 // comment\n}"),
                                 std::string("nul"), deep}) {
    SCOPED_TRACE(text.substr(0, 20));
    std::istringstream in(text);
    EXPECT_FALSE(handler.read(in));
    EXPECT_EQ(handler.get_json(), before);
  }
  // Text after one complete JSON value does not make read() fail; the document becomes that first
  // value alone.
  std::istringstream in(R"({"/b": {}} trailing text)");
  EXPECT_TRUE(handler.read(in));
  EXPECT_EQ(handler.get_json(), json::parse(R"({"/b": {}})"));
}

TEST_F(SerializationTest, WriteRequestAppliesTheValueOnly) {
  SerializationHandler request;
  request.set_json(json::parse(R"({"/Device/Temperature": {"value": 38, "quality": "bad", "timestamp": "2020-01-01T00:00:00.000Z"}})"));
  Variable& temperature = variable("/Device/Temperature");
  // Mask 16 applies the value only, so the quality and timestamp in the entry are ignored. The
  // integer 38 is stored as the variable's double 38.0, and the change runs the "persist" callback
  // once.
  request.deserialize(temperature, 16, 0);
  EXPECT_EQ(temperature.get_value(), Value(38.0));
  EXPECT_EQ(temperature.get_quality(), symbol_list::QUALITY::uncertain);
  EXPECT_NE(temperature.get_timestamp(), date_time_from_iso8601_string("2020-01-01T00:00:00.000Z"));
  EXPECT_EQ(calls, (std::vector<std::string>{"persist Temperature"}));

  SerializationHandler answer;
  // Mask 432 writes value, quality, limit and timestamp: the new value alongside the fixture's
  // quality and limit.
  answer.serialize(temperature, 432, 0);
  const json entry = answer.get_json().at("/Device/Temperature");
  EXPECT_EQ(entry.at("value"), json(38.0));
  EXPECT_EQ(entry.at("quality"), json("uncertain"));
  EXPECT_EQ(entry.at("limit"), json("high"));
}

TEST_F(SerializationTest, ValuesReadIntoVariables) {
  root.put_variable("/T/int", Variable(Value(std::int32_t{0}), ""), std::nullopt);
  root.put_variable("/T/long", Variable(Value(std::int64_t{0}), ""), std::nullopt);
  root.put_variable("/T/byte", Variable(Value(std::int8_t{0}), ""), std::nullopt);
  root.put_variable("/T/uint", Variable(Value(std::uint32_t{0}), ""), std::nullopt);
  root.put_variable("/T/float", Variable(Value(0.0f), ""), std::nullopt);
  root.put_variable("/T/double", Variable(Value(0.0), ""), std::nullopt);
  root.put_variable("/T/bool", Variable(Value(false), ""), std::nullopt);
  root.put_variable("/T/ints", Variable(Value(std::vector<std::int32_t>{}), ""), std::nullopt);
  root.put_variable("/T/duration", Variable(Value(Duration(0)), ""), std::nullopt);
  // The two-argument Value holds a sequence of symbols, named "seq/symbollist/..." in
  // ValueJsonTest.
  root.put_variable("/T/symbols", Variable(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle), {}), ""), std::nullopt);
  struct Case {
    const char* path;
    const char* value;
    std::string result;  // the stored value as printed, or the failure
  };
  // For integer variables, floating values are cut toward zero and refused outside the target's
  // range. JSON integers instead wrap as a cast does: 4294967298 = 2^32 + 2 gives 2 in an int, 300
  // - 256 = 44 in a byte, and -1 gives 4294967295 in a uint. Booleans are taken by int and float
  // but refused by long and double, and bool refuses the number 1.
  const std::vector<Case> cases = {
      {"/T/int", "2.9", "2"},
      {"/T/int", "-2.9", "-2"},
      {"/T/int", "true", "1"},
      {"/T/int", "4294967298", "2"},  // integers wrap as the plain cast does
      {"/T/int", "1e20", "BadValueTypeException Bad value type."},
      {"/T/int", "2147483648.0", "BadValueTypeException Bad value type."},
      {"/T/int", "\"x\"", "json 302"},
      {"/T/int", "null", "json 302"},
      {"/T/long", "true", "json 302"},
      {"/T/long", "-9.2e18", "-9200000000000000000"},
      {"/T/long", "-9.5e18", "BadValueTypeException Bad value type."},
      {"/T/long", "9.3e18", "BadValueTypeException Bad value type."},
      {"/T/byte", "300", "44"},
      {"/T/byte", "-129.5", "BadValueTypeException Bad value type."},
      {"/T/uint", "-1", "4294967295"},
      {"/T/uint", "-0.5", "0"},
      {"/T/uint", "-1.0", "BadValueTypeException Bad value type."},
      {"/T/float", "1e300", "BadValueTypeException Bad value type."},
      {"/T/float", "false", "0"},
      {"/T/double", "1e300", "1e+300"},
      {"/T/double", "7", "7"},
      {"/T/double", "true", "json 302"},
      {"/T/bool", "1", "json 302"},
      {"/T/bool", "true", "1"},
      {"/T/ints", "[3, 4]", "[3, 4]"},
      {"/T/ints", "[]", "[]"},
      {"/T/ints", "3", "BadValueTypeException Bad value type."},
      {"/T/duration", "\"PT1.5S\"", "0:02 min"},
      {"/T/duration", "\"1.5 s\"", "Unknown ISO8601 duration."},
      {"/T/symbols", "[\"WarnLow\", \"AlarmHigh\"]", "[WarnLow(1), AlarmHigh(4)]"},
      {"/T/symbols", "[\"Nope\"]", "Unknown symbol name."},
      {"/T/symbols", "[]", "An array of symbols needs at least one element"},
      {"/Device/State", "\"AlarmLow\"", "AlarmLow(3)"},
      {"/Device/State", "3", "json 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.value);
    Variable& v = variable(c.path);
    const Value before = v.get_value();
    SerializationHandler handler;
    handler.set_json(json{{c.path, {{"value", json::parse(c.value)}}}});
    const std::string failure = failure_of([&] { handler.deserialize(v, PROPERTIES::VALUE, 0); });
    if (failure == "no failure") {
      std::ostringstream printed;
      // Success is checked on the printed form of the stored value, so a duration prints like
      // "0:02 min" and symbols show their numbers.
      printed << v.get_value();
      EXPECT_EQ(printed.str(), c.result);
    } else {
      EXPECT_EQ(failure, c.result);
      EXPECT_EQ(v.get_value(), before);
    }
  }
}

TEST_F(SerializationTest, PropertiesReadInOrderWithoutRollback) {
  Variable& name = variable("/Device/Name");
  Variable& temperature = variable("/Device/Temperature");
  struct Case {
    const char* what;
    Variable* variable;
    std::uint32_t properties;
    const char* entry;
    std::string failure;
    // These are optional checks on the variable after the read; they stay empty for cases that
    // compare only the failure.
    std::function<void(const Variable&)> check;
  };
  // Fields are applied one after another and are not undone when a later one fails. Quality and
  // value stay changed when the range is refused afterwards. An unknown quality stops the read
  // before the value is applied. A failing writable keeps the old flag.
  const std::vector<Case> cases = {
      {"valueType mismatch", &name, PROPERTIES::VALUE_TYPE | PROPERTIES::VALUE, R"({"valueType": "int", "value": "x"})",
       "BadValueTypeException Bad value type.", [](const Variable& v) { EXPECT_EQ(v.get_value(), Value("Lab 1")); }},
      {"valueType not asked for", &name, PROPERTIES::VALUE, R"({"valueType": "int", "value": "x"})", "no failure",
       [](const Variable& v) { EXPECT_EQ(v.get_value(), Value("x")); }},
      {"range refused after quality and value", &temperature, PROPERTIES::ALL,
       R"({"quality": "bad", "value": 5, "range": [10, 5]})", "Minimum cannot be greater than maximum.",
       [](const Variable& v) {
         EXPECT_EQ(v.get_quality(), symbol_list::QUALITY::bad);
         EXPECT_EQ(v.get_value(), Value(5.0));
         EXPECT_EQ(v.get_range()->maximum, Value(100.0));
       }},
      {"unknown quality", &temperature, PROPERTIES::ALL, R"({"quality": "fine", "value": 5})", "Unknown symbol name.",
       [](const Variable& v) { EXPECT_EQ(v.get_value(), Value(37.5)); }},
      {"clearing", &temperature, PROPERTIES::ALL,
       R"({"range": null, "delta": null, "writable": null, "history_kind": null, "fractionalDigits": null, "defaultValue": null})",
       "no failure",
       [](const Variable& v) {
         EXPECT_FALSE(v.get_range() || v.get_delta() || v.get_writable() || v.get_history_kind() ||
                      v.get_fractional_digits() || v.get_default_value());
       }},
      {"setting", &temperature, PROPERTIES::ALL,
       R"({"delta": [1], "writable": false, "history_kind": "none", "fractionalDigits": 2.7, "defaultValue": 3,
           "eu": "K", "limit": "low", "description": "T", "modified_timestamp": "2020-01-01T00:00:00.000Z"})",
       "no failure",
       [](const Variable& v) {
         EXPECT_EQ(v.get_delta()->small, Value(1.0));
         EXPECT_FALSE(v.get_delta()->medium);
         EXPECT_EQ(v.get_writable(), false);
         EXPECT_EQ(v.get_history_kind(), symbol_list::HISTORY_KIND::none);
         EXPECT_EQ(v.get_fractional_digits(), 2);
         EXPECT_EQ(v.get_default_value(), Value(3.0));
         EXPECT_EQ(v.get_engineering_unit(), "K");
         EXPECT_EQ(v.get_limit(), symbol_list::LIMIT::low);
         EXPECT_EQ(v.get_description(), "T");
         EXPECT_EQ(v.get_modified_timestamp(), date_time_from_iso8601_string("2020-01-01T00:00:00.000Z"));
       }},
      {"flags not set", &temperature, PROPERTIES::VALUE, R"({"eu": "K", "description": "T"})", "no failure",
       [](const Variable& v) {
         EXPECT_EQ(v.get_engineering_unit(), "\xc2\xb0" "C");
         EXPECT_EQ(v.get_description(), "temperature");
       }},
      {"empty delta", &temperature, PROPERTIES::ALL, R"({"delta": []})", "BadValueTypeException Bad value type.", {}},
      {"four deltas", &temperature, PROPERTIES::ALL, R"({"delta": [1, 2, 3, 4]})", "BadValueTypeException Bad value type.", {}},
      {"delta order", &temperature, PROPERTIES::ALL, R"({"delta": [3, 2]})", "Small delta cannot be greater than medium delta.", {}},
      {"range of one", &temperature, PROPERTIES::ALL, R"({"range": [1]})", "BadValueTypeException Bad value type.", {}},
      {"writable number", &temperature, PROPERTIES::ALL, R"({"writable": 1})", "json 302",
       [](const Variable& v) { EXPECT_EQ(v.get_writable(), true); }},
      {"timestamp text", &temperature, PROPERTIES::ALL, R"({"timestamp": "yesterday"})", "Unknown ISO8601 time point.", {}},
      {"not an object", &temperature, PROPERTIES::ALL, R"([1])", "no failure",
       [](const Variable& v) { EXPECT_EQ(v.get_value(), Value(37.5)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp rebuilds the device, so each case starts from the fixture's values. The case's pointer
    // only chooses the path, and the variable is looked up again after the rebuild.
    SetUp();
    Variable& v = root.get_variable(c.variable == &name ? "/Device/Name" : "/Device/Temperature");
    SerializationHandler handler;
    handler.set_json(json{{v.get_path().as_string(), json::parse(c.entry)}});
    const json document = handler.get_json();
    EXPECT_EQ(failure_of([&] { handler.deserialize(v, c.properties, 0); }), c.failure);
    EXPECT_EQ(handler.get_json(), document);
    if (c.check) {
      c.check(v);
    }
  }
}

TEST_F(SerializationTest, ReadingWalksTheSubtreeToTheDepth) {
  // U1 is created under Units, four levels below root (Device, Units, U1, Name). A depth of 2 from
  // root therefore reaches Device, Units and /Device/Name, but not this variable.
  root.put_variable("/Device/Units/U1/Name", Variable(Value("u"), ""), std::nullopt);
  SerializationHandler handler;
  handler.set_json(json::parse(R"({
      "/Device": {"patternType": "common.System", "identity": "abc", "description": "Box"},
      "/Device/Units": {"description": "Units"},
      "/Device/Units/U1/Name": {"value": "changed"},
      "/Device/Name": {"value": "Lab 2"},
      "/Other/Name": {"value": "ignored"}})"));
  // The entry for /Other/Name has no item in the tree and causes no failure. The Device entry sets
  // pattern type, identity and description, and the text "abc" is accepted as an identity.
  handler.deserialize(root, PROPERTIES::ALL, 2);
  const Domain& device = root.get_domain("Device");
  EXPECT_EQ(device.get_pattern_type(), pattern_type::SYSTEM);
  EXPECT_EQ(device.get_identity()->as_string(), "abc");
  EXPECT_EQ(device.get_description(), "Box");
  EXPECT_EQ(root.get_domain("/Device/Units").get_description(), "Units");
  EXPECT_EQ(variable("/Device/Name").get_value(), Value("Lab 2"));
  EXPECT_EQ(variable("/Device/Units/U1/Name").get_value(), Value("u"));  // below the depth

  // Starting at Device with no depth reaches U1/Name, and this time only the value is applied.
  handler.deserialize(root.get_domain("Device"), PROPERTIES::VALUE, std::nullopt);
  EXPECT_EQ(variable("/Device/Units/U1/Name").get_value(), Value("changed"));

  // A link on the walk stops reading with "Unknown item type", just as it stops writing.
  root.put_link("/Device/M", Link(Path("Name")), 1);
  handler.set_json(json::parse(R"({"/Device/M": {}})"));
  EXPECT_EQ(failure_of([&] { handler.deserialize(root, PROPERTIES::ALL, std::nullopt); }), "Unknown item type");
}

TEST(WholeTreeTest, BuildsDomainsAndVariables) {
  Domain root(pattern_type::ANY, "", std::nullopt);
  SerializationHandler handler;
  handler.set_json(json::parse(R"({
      "/A": {"type": "domain", "patternType": "common.Any", "description": "unit A", "identity": "069ec80b-b9d3-5e66-b267-96c7e2743770"},
      "/A/b": {"type": "variable", "valueType": "byte", "value": 0, "description": "not read"},
      "/A/t": {"type": "variable", "valueType": "symbollist/common.AlarmState", "value": "WarnHigh", "quality": "uncertain", "limit": "high"},
      "/A/v": {"type": "variable", "valueType": "seq/int", "value": [1, 2], "order": 3}})"));
  // Each item is created from its "type" and "valueType". Domains take pattern type, description
  // and identity. Variables take value, order and quality but not description, which stays empty
  // even where the entry gives one.
  handler.deserialize_whole_tree(root);
  const Domain& a = root.get_domain("A");
  EXPECT_EQ(a.get_description(), "unit A");
  EXPECT_EQ(a.get_identity()->as_string(), IDENTITY_TEXT);
  const Variable& v = root.get_variable("/A/v");
  EXPECT_EQ(v.get_value(), Value(std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(v.get_order(), 3);
  EXPECT_EQ(v.get_description(), "");
  EXPECT_EQ(root.get_variable("/A/b").get_description(), "");
  EXPECT_EQ(root.get_variable("/A/b").get_value(), Value(std::int8_t{0}));
  EXPECT_EQ(root.get_variable("/A/t").get_quality(), symbol_list::QUALITY::uncertain);
  EXPECT_EQ(root.get_variable("/A/t").get_value(), Value(SymbolInfo(symbol_list::ALARM_STATE::WarnHigh)));

  // Written back with 24 (value type and value), as in a stored document.
  SerializationHandler writer;
  writer.serialize(a, 24, std::nullopt);
  EXPECT_EQ(written(writer), R"({
	"/A": {
		"type": "domain"
	},
	"/A/b": {
		"type": "variable",
		"value": 0,
		"valueType": "byte"
	},
	"/A/t": {
		"type": "variable",
		"value": "WarnHigh",
		"valueType": "symbollist/common.AlarmState"
	},
	"/A/v": {
		"order": 3,
		"type": "variable",
		"value": [
			1,
			2
		],
		"valueType": "seq/int"
	}
})");
}

TEST(WholeTreeTest, Failures) {
  struct Case {
    const char* document;
    std::string failure;
  };
  // Keys of a nlohmann object are kept sorted, so "/" is built before "/d" and "/v" before "/v/x".
  // A missing "value" or "type" gives 403 and an entry that is not an object gives 304. A domain
  // lacking description gives 302, and one lacking patternType gives 403.
  const std::vector<Case> cases = {
      {R"({"/v": {"type": "variable", "valueType": "int/x", "value": 1}})", "BadValueTypeException Bad value type."},
      {R"({"/v": {"type": "variable", "valueType": "float32", "value": 1}})", "unknown value type float32"},
      {R"({"/v": {"type": "variable", "valueType": "decimal", "value": 1}})", "Not implemented"},
      {R"({"/v": {"type": "variable", "valueType": "seq/symbollist/common.AlarmState", "value": []}})",
       "An array of symbols needs at least one element"},
      {R"({"/v": {"type": "variable", "valueType": "int"}})", "json 403"},
      {R"({"/v": {"valueType": "int", "value": 1}})", "json 403"},
      {R"({"/v": [1]})", "json 304"},
      {R"({"/v": {"type": "link"}})", "Unknown item type"},
      {R"({"/d": {"type": "domain", "patternType": "common.Any"}})", "json 302"},
      {R"({"/d": {"type": "domain", "description": ""}})", "json 403"},
      {R"({"/": {"type": "domain", "patternType": "common.Any", "description": ""},
           "/d": {"type": "domain", "patternType": "common.Any", "description": ""}})",
       "Path cannot be empty or root."},
      {R"({"/v/x": {"type": "variable", "valueType": "int", "value": 1},
           "/v": {"type": "variable", "valueType": "int", "value": 1}})", "bad_cast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Domain root(pattern_type::ANY, "", std::nullopt);
    SerializationHandler handler;
    handler.set_json(json::parse(c.document));
    EXPECT_EQ(failure_of([&] { handler.deserialize_whole_tree(root); }), c.failure);
    // In the last document "/v" is built as a variable before "/v/x" asks for it as a domain, so
    // root is not empty there. Every other document fails on its first entry.
    if (c.failure != "bad_cast") {
      EXPECT_TRUE(root.is_empty());
    }
  }
  Domain root(pattern_type::ANY, "", std::nullopt);
  SerializationHandler handler;
  // clear() leaves a null document, and building a tree from it creates nothing.
  handler.clear();
  handler.deserialize_whole_tree(root);
  EXPECT_TRUE(root.is_empty());
}

TEST(ValueJsonTest, TypeTexts) {
  using kx::information_model::serialization::value_type_text;
  EXPECT_EQ(value_type_text(Value(1.0)), "double");
  EXPECT_EQ(value_type_text(Value(std::vector<std::int32_t>{})), "seq/int");
  EXPECT_EQ(value_type_text(Value(SymbolInfo(symbol_list::ALARM_STATE::Idle))), "symbollist/common.AlarmState");
  // A second argument to Value makes a sequence, so the same symbol type is named with the "seq/"
  // prefix; unsigned bytes are named "unsignedByte".
  EXPECT_EQ(value_type_text(Value(SymbolInfo(symbol_list::LIMIT::low), {})), "seq/symbollist/common.Limit");
  EXPECT_EQ(value_type_text(Value(std::vector<std::uint8_t>{1})), "seq/unsignedByte");
}

} // namespace
