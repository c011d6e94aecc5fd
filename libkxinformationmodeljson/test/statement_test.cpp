/*
 * Tests SQLStatementCreator, which turns a JSON event filter and a path into SQL text with ?
 * placeholders plus a separate list of bound values. Conditions are compared as text and as a
 * described value list, and refusals by their message. One test hands the built statement and its
 * values to the sqlite3 tool over a copy of the seeded events and requires the same ids as the DAO
 * query. The last test round-trips an event through to_json and event_from_json.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kx/information_model/json/event_json.hpp"
#include "kx/information_model/json/sql_statement_creator.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "support/events.hpp"

namespace {

using namespace kx::information_model;
using json::SQLStatementCreator;
using json::Statement;
using Parameters = std::vector<event::QueryParameter>;

// Renders each bound value so a whole list compares as one string. Strings get single quotes,
// numbers go through std::to_string, and every entry ends in a space; a double 2.5 becomes
// "2.500000 ".
std::string describe(const Parameters& parameters) {
  std::string text;
  for (const auto& parameter : parameters) {
    text += std::visit(
        [](const auto& value) -> std::string {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return "'" + value + "' ";
          } else {
            return std::to_string(value) + " ";
          }
        },
        parameter);
  }
  return text;
}

TEST(StatementTest, ConditionsAreBuiltFromTheTablesWithEveryValueBound) {
  // One filter text with its expected condition text and its described bound values.
  struct Case {
    std::string filter;
    std::string text;
    std::string parameters;
  };
  // Priorities are ordered Info, Notice, Warn, Alarm, Error. gt Warn binds the two above it, and
  // lte "'Notice'" drops the quotes and binds Info and Notice. A number with gte gives an empty IN
  // (), an unknown name with lt binds all five, and ne binds the name itself. The id
  // 18446744073709551615 is bound as the double 18446744073709551616.
  for (const Case& c : {
           // The injection text stays inside one bound value, while the SQL holds only a
           // placeholder. In the or object, members are taken in key order a then b, so the values
           // come out as 1 2 3. With both "and" and "or" given, only "and" shows, and trailing
           // text after the JSON is ignored. For paths, gt "Units/U1" binds prefix length 9 and
           // "Units/U1/" to match descendants, gte also matches the item itself, and lte/lt list
           // the ancestors from the root "" with or without the item. List and absolute values are
           // bound unnormalised, and lt on an absolute address lists its ancestors down to the
           // items root.
           Case{R"({"name":"message","op":"eq","val":"x' OR '1'='1"})", "message == ?", "'x' OR '1'='1' "},
           Case{R"({"name":"id","op":"gte","val":3})", "id >= ?", "3 "},
           Case{R"({"name":"id","op":"lt","val":2.5})", "id < ?", "2.500000 "},
           Case{R"({"name":"id","op":"lt","val":18446744073709551615})", "id < ?", "18446744073709551616.000000 "},
           Case{R"({"name":"kind","op":"in","val":["coming","going"]})", "kind IN (?, ?)", "'coming' 'going' "},
           Case{R"({"name":"typeId","op":"contains","val":"%.50_"})", "typeId LIKE ?", "'%.50_' "},
           Case{R"({"name":"priority","op":"gt","val":"Warn"})", "priority IN (?, ?)", "'Alarm' 'Error' "},
           Case{R"({"name":"priority","op":"lte","val":"'Notice'"})", "priority IN (?, ?)", "'Info' 'Notice' "},
           Case{R"({"name":"priority","op":"gte","val":1})", "priority IN ()", ""},
           Case{R"({"name":"priority","op":"lt","val":"x"})", "priority IN (?, ?, ?, ?, ?)",
                "'Info' 'Notice' 'Warn' 'Alarm' 'Error' "},
           Case{R"({"name":"priority","op":"ne","val":"Warn"})", "priority != ?", "'Warn' "},
           Case{R"({"and":[{"name":"id","op":"eq","val":1},{"or":{"b":{"name":"id","op":"eq","val":3},)"
                R"("a":{"name":"id","op":"eq","val":2}}}]})",
                "(id == ? AND (id == ? OR id == ?))", "1 2 3 "},
           Case{R"({"or":null})", "()", ""},
           Case{R"({"and":{"x":{"name":"id","op":"eq","val":1}},"or":[]})", "(id == ?)", "1 "},
           Case{R"({"not":{"not":{"name":"id","op":"eq","val":1}}})", "NOT (NOT (id == ?))", "1 "},
           Case{R"({"name":"kind","op":"not","val":"x"})", "kind NOT ?", "'x' "},
           Case{R"( {"name":"id","op":"eq","val":1} trailing)", "id == ?", "1 "},
           // Path columns without a model: the relative texts.
           Case{R"({"name":"context","op":"eq","val":"'Units/U1'"})", "context == ?", "'Units/U1' "},
           Case{R"({"name":"context","op":"gt","val":"Units/U1"})", "(substr(context, 1, ?) = ?)", "9 'Units/U1/' "},
           Case{R"({"name":"context","op":"gte","val":"Units"})", "(substr(context, 1, ?) = ? OR context == ?)",
                "6 'Units/' 'Units' "},
           Case{R"({"name":"context","op":"lte","val":"Units/U1"})", "context IN (?, ?, ?)", "'' 'Units' 'Units/U1' "},
           Case{R"({"name":"proceduralContext","op":"lt","val":"Units/U1"})", "proceduralContext IN (?, ?)",
                "'' 'Units' "},
           Case{R"({"name":"context","op":"gt","val":""})", "context IS NOT NULL", ""},
           Case{R"({"name":"context","op":"lte","val":""})", "context IN ()", ""},
           Case{R"({"name":"context","op":"eq","val":""})", "context == ?", "'' "},
           Case{R"({"name":"context","op":"in","val":["a/./b","c"]})", "context IN (?, ?)", "'a/./b' 'c' "},
           Case{R"({"name":"context","op":"eq","val":"solvanta:///X[1]/v2/items/common.Unit/A"})", "context == ?",
                "'solvanta:///X[1]/v2/items/common.Unit/A' "},
           Case{R"({"name":"context","op":"lt","val":"solvanta:///X[1]/v2/items/common.Unit/A/B"})",
                "context IN (?, ?)",
                "'solvanta:///X[1]/v2/items/common.Unit/' 'solvanta:///X[1]/v2/items/common.Unit/A' "},
       }) {
    Statement condition;
    // A case that throws is reported with its filter and skipped, so the other cases still run.
    try {
      condition = SQLStatementCreator(Path(), c.filter).get_condition();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.filter << ": " << e.what();
      continue;
    }
    EXPECT_EQ(condition.text, c.text) << c.filter;
    EXPECT_EQ(describe(condition.parameters), c.parameters) << c.filter;
  }
}

TEST(StatementTest, ThePathRestrictsOnlyAFilterAndTheStatementsAddOrderPagesAndNeighbours) {
  // An empty filter gives an empty condition even with a path.
  EXPECT_EQ(SQLStatementCreator(Path("Units"), "").get_condition().text, "");
  const SQLStatementCreator creator(Path("Units"), R"({"name":"id","op":"gt","val":0})");
  // A filter is parenthesised and ANDed with a descendants-or-self test on either context column,
  // and its values come first.
  EXPECT_EQ(creator.get_condition().text,
            "(id > ?) AND ((substr(context, 1, ?) = ? OR context == ?) OR "
            "(substr(proceduralContext, 1, ?) = ? OR proceduralContext == ?))");
  EXPECT_EQ(describe(creator.get_condition().parameters), "0 6 'Units/' 'Units' 6 'Units/' 'Units' ");

  const std::string columns =
      "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event";
  // Built with no filter and no path.
  const SQLStatementCreator none;
  EXPECT_EQ(none.get_count_statement().text, "SELECT COUNT(id) FROM Event");
  // A limit of 0 adds no LIMIT clause; false orders descending.
  EXPECT_EQ(none.get_statement(0, 0, false).text, columns + " ORDER BY id DESC");
  const Statement offset_only = none.get_statement(0, 7, true);
  // SQLite takes OFFSET only after LIMIT, and -1 there means no limit, so only the offset 7 is
  // bound.
  EXPECT_EQ(offset_only.text, columns + " ORDER BY id ASC LIMIT -1 OFFSET ?");
  EXPECT_EQ(describe(offset_only.parameters), "7 ");
  const SQLStatementCreator some(Path(), R"({"name":"kind","op":"eq","val":"single"})");
  const Statement page = some.get_statement(11, 20, false);
  // The arguments are the limit 11, the offset 20 and the order. The bound values follow the text:
  // filter value, then limit, then offset.
  EXPECT_EQ(page.text, columns + " WHERE kind == ? ORDER BY id DESC LIMIT ? OFFSET ?");
  EXPECT_EQ(describe(page.parameters), "'single' 11 20 ");
  EXPECT_EQ(some.get_count_statement().text, "SELECT COUNT(id) FROM Event WHERE kind == ?");
  // The neighbours of id 5 are the nearest lower id, found descending, and the nearest higher id,
  // found ascending, each LIMIT 1.
  const auto [older, newer] = some.get_siblings_statements(5);
  EXPECT_EQ(older.text, columns + " WHERE (kind == ?) AND id < ? ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(newer.text, columns + " WHERE (kind == ?) AND id > ? ORDER BY id ASC LIMIT 1");
  EXPECT_EQ(describe(newer.parameters), "'single' 5 ");
  EXPECT_EQ(none.get_siblings_statements(5).first.text, columns + " WHERE id < ? ORDER BY id DESC LIMIT 1");
}

TEST(StatementTest, RefusalsNameTheirCause) {
  struct Case {
    std::string filter;
    std::string message;
  };
  std::string deep = R"({"name":"id","op":"eq","val":1})";
  // Wraps the condition in 200 "not" levels.
  for (int i = 0; i < 200; ++i) deep = R"({"not":)" + deep + "}";
  for (const Case& c : {
           // The 200-deep filter, an unterminated object and a bare string all fail the JSON
           // check. A list inside "or" and a list under "not" fail the object check, and a missing
           // "op" is named. Unknown operators and field names are refused, so a name cannot carry
           // SQL. A number against a path column is refused, and so is a path with a space.
           Case{deep, "Filter is not JSON formatted:\n\n" + deep},
           Case{"%7B%7D",
                "Request does neither contain a name of a simple filter type nor a name of a combined filter type"},
           Case{"{\"a\"", "Filter is not JSON formatted:\n\n{\"a\""},
           Case{"\"text\"", "Filter is not JSON formatted:\n\n\"text\""},
           Case{R"({"or":[[]]})", "Composed filter is not an object."},
           Case{R"({"not":[]})", "Filter statement is not an object."},
           Case{R"({"name":"id","val":1})", "Filter does not consist of \"name\", \"op\" and \"val\":\n\n{\"name\":\"id\",\"val\":1}"},
           Case{R"({"name":"id","op":"between","val":1})", "Invalid filter operator: between"},
           Case{R"({"name":"id; DROP TABLE Event","op":"eq","val":1})", "Invalid filter field: id; DROP TABLE Event"},
           Case{R"({"name":"context","op":"contains","val":2})", "A number is inappropriate as filter for paths."},
           Case{R"({"name":"context","op":"gte","val":"a b"})", "Invalid path: a b"},
       }) {
    try {
      SQLStatementCreator(Path(), c.filter);
      ADD_FAILURE() << c.filter;
    } catch (const json::EventQueryException& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.filter;
    }
  }
  // With ne the bad path surfaces as InvalidPathException, not the EventQueryException that gte
  // gives.
  EXPECT_THROW(SQLStatementCreator(Path(), R"({"name":"context","op":"ne","val":"a b"})"), InvalidPathException);
  EXPECT_THROW(SQLStatementCreator(Path(), R"({"name":"id","op":"eq","val":{}})"), nlohmann::json::type_error);
  // An object value, or numbers in an "in" list, fail inside nlohmann with type_error.
  EXPECT_THROW(SQLStatementCreator(Path(), R"({"name":"id","op":"in","val":[1]})"), nlohmann::json::type_error);
}

TEST(StatementTest, TheSqliteToolSelectsTheSameRowsWithTheSameBoundValues) {
  kx::testsupport::TempDir dir;
  const std::string file = dir.file("events.db");
  const SQLStatementCreator creator(
      Path(), R"({"or":[{"name":"priority","op":"gte","val":"Warn"},{"name":"message","op":"contains","val":"%N1_%"}]})");
  // Three rows, descending, after skipping one. LIKE '%N1_%' matches N1 (its quote fills the _),
  // N10, N11 and N12, which are ids 2, 11, 12 and 13. The priority test matches 14 and 15, so the
  // order is 15, 14, 13, 12, 11, 2 and skipping one leaves 14, 13, 12.
  const Statement statement = creator.get_statement(3, 1, false);
  std::vector<long> ours;
  {
    json::test::SeededModel seeded;
    for (const event::Event& e : seeded.dao->get_events(statement.text, statement.parameters)) {
      ours.push_back(e.id);
    }
    // A copy of the same rows for the tool.
    event::EventDAO copy(file, std::nullopt, std::nullopt, std::nullopt);
    for (event::Event e : seeded.dao->get_events("SELECT * FROM Event ORDER BY id")) {
      // Each event is taken by value before it is stored in the copy.
      copy.add_event(e);
    }
    ASSERT_EQ(copy.count_events("SELECT COUNT(id) FROM Event"), 15u);
  }
  EXPECT_EQ(ours, (std::vector<long>{14, 13, 12}));

  std::string commands = ".parameter init\n";
  for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
    const auto& parameter = statement.parameters[i];
    // Text is wrapped as "'Warn'" so the tool binds it as a text value. Other values are read as
    // int64 and written as plain numbers.
    const std::string value = std::holds_alternative<std::string>(parameter)
                                  ? "\"'" + std::get<std::string>(parameter) + "'\""
                                  : std::to_string(std::get<std::int64_t>(parameter));
    // Placeholders are numbered from 1 in the order of the bound values.
    commands += ".parameter set ?" + std::to_string(i + 1) + " " + value + "\n";
  }
  commands += statement.text + ";\n";
  kx::testsupport::ChildProcess tool({"sqlite3", "-list", file}, {}, "", dir.write("commands.sql", commands));
  ASSERT_EQ(tool.wait(std::chrono::seconds(20)), 0) << tool.output();
  std::vector<long> theirs;
  std::istringstream lines(tool.output());
  for (std::string line; std::getline(lines, line);) {
    // In -list mode columns are separated by '|', and the first column is the id.
    theirs.push_back(std::stol(line.substr(0, line.find('|'))));
  }
  EXPECT_EQ(theirs, ours) << commands;
}

TEST(EventJsonTest, AnEventObjectReadsBackAsTheSameEvent) {
  const AbsolutePath context("solvanta:///SN1/v2/items/common.Unit/Functions/Temp");
  event::Event original(context);
  original.id = 42;
  original.timestamp = date_time_from_iso8601_string("2024-03-05T14:07:09.123Z");
  original.priority = symbol_list::PRIORITY::Error;
  original.kind = symbol_list::KIND::multiple;
  original.message = "Temperature \"high\" \xc3\xa4";
  original.procedural_context = AbsolutePath("solvanta:///SN1/v2/items/common.Unit/");
  original.subclass = "value-alarm";
  original.type_id = "1111000.3";
  const nlohmann::json object = json::to_json(original);
  // nlohmann keeps object keys in sorted order, so the dumped text is fixed. Only the procedural
  // context key is written in snake case.
  EXPECT_EQ(object.dump(),
            "{\"context\":\"solvanta:///SN1/v2/items/common.Unit/Functions/Temp\",\"id\":42,\"kind\":\"multiple\","
            "\"message\":\"Temperature \\\"high\\\" \xc3\xa4\",\"priority\":\"Error\",\"procedural_context\":"
            "\"solvanta:///SN1/v2/items/common.Unit/\",\"subclass\":\"value-alarm\",\"timestamp\":"
            "\"2024-03-05T14:07:09.123Z\",\"typeId\":\"1111000.3\"}");
  const event::Event back = json::event_from_json(object);
  EXPECT_EQ(back.get_context(), context);
  EXPECT_EQ(back.id, 42);
  EXPECT_EQ(back.timestamp, original.timestamp);
  EXPECT_EQ(back.priority, original.priority);
  EXPECT_EQ(back.kind, original.kind);
  EXPECT_EQ(back.message, original.message);
  EXPECT_EQ(back.procedural_context, original.procedural_context);
  EXPECT_EQ(back.subclass, original.subclass);
  EXPECT_EQ(back.type_id, original.type_id);

  original.procedural_context.reset();
  nlohmann::json without = json::to_json(original);
  // An absent procedural context leaves out its key and reads back empty.
  EXPECT_FALSE(without.contains("procedural_context"));
  EXPECT_FALSE(json::event_from_json(without).procedural_context);
  without["priority"] = "Fatal";
  // An unknown priority name is refused with invalid_argument.
  EXPECT_THROW(json::event_from_json(without), std::invalid_argument);
  without.erase("priority");
  // A missing key fails in nlohmann's at() with out_of_range.
  EXPECT_THROW(json::event_from_json(without), nlohmann::json::out_of_range);
}

} // namespace
