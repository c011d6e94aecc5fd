/*
 * Builds parameterised SQLite statements over the Event table from a JSON event filter and an
 * optional item path. The constructor parses the filter and turns it recursively into one
 * condition: composed and/or/not filters, and simple name/op/val tests with special handling for
 * priority and the two path columns. When a path is given, the filter is ANDed with a test that
 * context or proceduralContext lies at or below that path. The getters wrap the stored condition
 * for counting, for paging, or for the two neighbours of one event. Path texts become address
 * texts through the resolver when one is set, else literally via literal_addresses.
 */
#include "kx/information_model/json/sql_statement_creator.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/json/event_query_exception.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/gateway/utils/json.hpp"

namespace kx::information_model::json {

namespace {

using nlohmann::json;

// Statement texts are built from these constants only; request values become parameters.
struct Operator {
  std::string_view word;
  std::string_view sql;
};
// Maps each filter word of a request to its SQL spelling; any other word is refused.
constexpr std::array<Operator, 11> OPERATORS = {{{"and", "AND"},
                                                 {"or", "OR"},
                                                 {"not", "NOT"},
                                                 {"eq", "=="},
                                                 {"ne", "!="},
                                                 {"gt", ">"},
                                                 {"gte", ">="},
                                                 {"lt", "<"},
                                                 {"lte", "<="},
                                                 {"in", "IN"},
                                                 {"contains", "LIKE"}}};
constexpr std::array<std::string_view, 9> COLUMNS = {
    "id", "timestamp", "priority", "kind", "message", "context", "proceduralContext", "subclass", "typeId"};
constexpr std::string_view PRIORITY = "priority";
constexpr std::string_view CONTEXT = "context";
constexpr std::string_view PROCEDURAL_CONTEXT = "proceduralContext";
// Ordered from the lowest priority to the highest; the index is the rank used by priority
// comparisons.
constexpr std::array<std::string_view, 5> PRIORITIES = {"Info", "Notice", "Warn", "Alarm", "Error"};
constexpr std::string_view SELECT_COLUMNS =
    "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event";
constexpr std::string_view ADDRESS_SCHEME = "solvanta:///";

const std::string NO_FILTER_TYPE =
    "Request does neither contain a name of a simple filter type nor a name of a combined filter type";

std::string_view sql_operator(const std::string& word) {
  for (const Operator& entry : OPERATORS) {
    if (entry.word == word) {
      return entry.sql;
    }
  }
  throw EventQueryException("Invalid filter operator: " + word);
}

// Returns the constant, not the request's text, so the statement holds only names from COLUMNS.
std::string_view column_of(const std::string& name) {
  for (std::string_view column : COLUMNS) {
    if (column == name) {
      return column;
    }
  }
  throw EventQueryException("Invalid filter field: " + name);
}

// ne, in and contains are not comparisons; priority and path columns treat them as plain
// operators.
bool is_comparison(const std::string& op) {
  return op == "eq" || op == "gt" || op == "gte" || op == "lt" || op == "lte";
}

bool is_path_column(std::string_view column) { return column == CONTEXT || column == PROCEDURAL_CONTEXT; }

// Strips leading and trailing apostrophes: "'Warn'" gives "Warn", and a text made only of
// apostrophes gives "".
std::string without_apostrophes(const std::string& text) {
  const std::size_t first = text.find_first_not_of('\'');
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of('\'') - first + 1);
}

// "(?, ?, ?)" with one text parameter per entry; "()" for none.
void append_list(Statement& statement, const std::vector<std::string>& entries) {
  // Example: entries "a" and "b" give "(?, ?)" with two text parameters, in order.
  statement.text += '(';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    statement.text += i == 0 ? "?" : ", ?";
    statement.parameters.emplace_back(entries[i]);
  }
  statement.text += ')';
}

// A JSON number as written: integer or floating. An unsigned integer beyond the signed range is
// bound as the floating number SQLite would read from such a literal.
event::QueryParameter number_parameter(const json& value) {
  if (value.is_number_float()) {
    return value.get<double>();
  }
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    // Example: 18446744073709551615 does not fit int64 and is bound as a double.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<double>(number);
    }
    return static_cast<std::int64_t>(number);
  }
  return value.get<std::int64_t>();
}

// The operand of "val": a text or a number is one parameter, an array a list of texts; other
// kinds raise the JSON library's type error.
void append_operand(Statement& statement, const json& value) {
  // Array elements must all be strings; any other element throws the library's type error.
  if (value.is_number()) {
    statement.text += '?';
    statement.parameters.push_back(number_parameter(value));
  } else if (value.is_array()) {
    std::vector<std::string> entries;
    for (const json& element : value) {
      entries.push_back(element.get<std::string>());
    }
    append_list(statement, entries);
  } else {
    statement.text += '?';
    statement.parameters.emplace_back(value.get<std::string>());
  }
}

// Appends text and parameters together, so placeholders and bound values stay in the same order.
void append(Statement& statement, const Statement& other) {
  statement.text += other.text;
  statement.parameters.insert(statement.parameters.end(), other.parameters.begin(), other.parameters.end());
}

// The number of characters SQLite's substr counts in a UTF-8 text.
std::int64_t character_count(const std::string& text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "ä/" is three bytes but
  // two characters.
  std::int64_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

// The texts of the items strictly below the address begin with this.
std::string prefix_below(const std::string& address) {
  // "a/b" gives "a/b/", "a/b/" stays as it is, and "" gives "/".
  return !address.empty() && address.back() == '/' ? address : address + "/";
}

// An address text as the client wrote it; empty when the text is none.
std::optional<PathAddresses> as_address(const std::string& text) {
  // Only texts starting with the address scheme are addresses; anything else is read as a path by
  // the callers.
  if (text.compare(0, ADDRESS_SCHEME.size(), ADDRESS_SCHEME) != 0) {
    return std::nullopt;
  }
  try {
    const AbsolutePath address(text);
    PathAddresses addresses;
    addresses.address = text;
    Path leading;
    // The ancestors are the identified pattern's text, then that text followed by each leading
    // part of the relative path, stopping short of the last name. is_root stays false and
    // identified_below stays empty.
    addresses.ancestors.push_back(address.get_uniquely_identified_pattern().as_string());
    const std::vector<std::string> names = address.get_relative_path().as_vector();
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      leading /= Path(names[i]);
      addresses.ancestors.push_back(addresses.ancestors.front() + leading.as_string());
    }
    return addresses;
  } catch (const InvalidPathException&) {
    return std::nullopt;
  }
}

// An empty condition gives an empty clause, so statements without a filter carry no WHERE.
Statement where(const Statement& condition) {
  Statement clause;
  if (!condition.text.empty()) {
    clause.text = " WHERE " + condition.text;
    clause.parameters = condition.parameters;
  }
  return clause;
}

} // namespace

PathAddresses literal_addresses(const Path& path) {
  PathAddresses addresses;
  addresses.address = path.as_string();
  // An empty path is the root, which has no ancestors.
  addresses.is_root = addresses.address.empty();
  if (addresses.is_root) {
    return addresses;
  }
  // Otherwise the first ancestor is the root's empty text, followed by each leading part: "a/b/c"
  // gives "", "a" and "a/b".
  addresses.ancestors.emplace_back();
  Path leading;
  std::vector<std::string> elements;
  for (const std::string& element : path) {
    elements.push_back(element);
  }
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    leading = leading.is_empty() ? Path(elements[i]) : leading / Path(elements[i]);
    addresses.ancestors.push_back(leading.as_string());
  }
  return addresses;
}

SQLStatementCreator::SQLStatementCreator() = default;

SQLStatementCreator::SQLStatementCreator(const Path& path, const std::string& filter, PathResolver path_resolver)
    : resolver(std::move(path_resolver)) {
  // An empty filter leaves the condition empty, and the path then plays no part.
  if (filter.empty()) {
    return;
  }
  const Statement filter_condition = create_filter_statement(parse_json_filter(filter));
  if (path.is_empty()) {
    condition = filter_condition;
    return;
  }
  // Events count when their context or proceduralContext is the path's address or lies below it.
  const PathAddresses addresses = resolver ? resolver(path) : literal_addresses(path);
  condition.text = "(";
  append(condition, filter_condition);
  condition.text += ") AND (";
  append(condition, create_path_statement(std::string(CONTEXT), "gte", addresses));
  condition.text += " OR ";
  append(condition, create_path_statement(std::string(PROCEDURAL_CONTEXT), "gte", addresses));
  condition.text += ')';
}

Statement SQLStatementCreator::get_count_statement() const {
  Statement statement{"SELECT COUNT(id) FROM Event", {}};
  append(statement, where(condition));
  return statement;
}

// Parameters are added in the order of their placeholders: limit first, then offset.
Statement SQLStatementCreator::get_statement(std::uint32_t limit, std::uint32_t offset, bool ascending) const {
  Statement statement{std::string(SELECT_COLUMNS), {}};
  append(statement, where(condition));
  statement.text += ascending ? " ORDER BY id ASC" : " ORDER BY id DESC";
  // A limit of 0 means none: limit 0 with offset 20 gives "LIMIT -1 OFFSET ?".
  if (limit != 0) {
    statement.text += " LIMIT ?";
    statement.parameters.emplace_back(static_cast<std::int64_t>(limit));
  } else if (offset != 0) {
    // SQLite takes an offset only behind a limit; -1 is none.
    statement.text += " LIMIT -1";
  }
  if (offset != 0) {
    statement.text += " OFFSET ?";
    statement.parameters.emplace_back(static_cast<std::int64_t>(offset));
  }
  return statement;
}

std::pair<Statement, Statement> SQLStatementCreator::get_siblings_statements(long id) const {
  // The condition is parenthesised so that its OR terms cannot bind to the id test.
  const auto neighbour = [this, id](const char* comparison, const char* order) {
    Statement statement{std::string(SELECT_COLUMNS) + " WHERE ", {}};
    if (!condition.text.empty()) {
      statement.text += '(';
      append(statement, condition);
      statement.text += ") AND ";
    }
    statement.text += comparison;
    statement.parameters.emplace_back(static_cast<std::int64_t>(id));
    statement.text += order;
    return statement;
  };
  // The first statement finds the nearest smaller id and the second the nearest larger one, each
  // within the filter.
  return {neighbour("id < ?", " ORDER BY id DESC LIMIT 1"), neighbour("id > ?", " ORDER BY id ASC LIMIT 1")};
}

json SQLStatementCreator::parse_json_filter(const std::string& filter) {
  // These two texts name no filter type and are refused before parsing.
  if (filter.empty() || filter == "%7B%7D") {
    throw EventQueryException(NO_FILTER_TYPE);
  }
  json parsed;
  try {
    // One value from the start; whatever follows it is ignored.
    std::istringstream stream(filter);
    parsed = kx::utils::json::parse_first(stream);
  } catch (const json::exception&) {
    throw EventQueryException("Filter is not JSON formatted:\n\n" + filter);
  }
  // Only a JSON object is accepted as a filter.
  if (!parsed.is_object()) {
    throw EventQueryException("Filter is not JSON formatted:\n\n" + filter);
  }
  return parsed;
}

bool SQLStatementCreator::is_composed_filter(const json& filter) {
  if (!filter.is_object()) {
    throw EventQueryException("Composed filter is not an object.");
  }
  // Only an "and", "or" or "not" key makes a filter composed; a non-object throws instead of
  // returning false.
  return filter.contains("and") || filter.contains("or") || filter.contains("not");
}

Statement SQLStatementCreator::create_filter_statement(const json& filter) const {
  if (!filter.is_object()) {
    throw EventQueryException("Filter statement is not an object.");
  }
  // Checked in the order and, or, not, then simple; any other keys beside the first found are
  // ignored.
  if (filter.contains("and")) {
    return create_composed_filter_statement(filter, "and");
  }
  if (filter.contains("or")) {
    return create_composed_filter_statement(filter, "or");
  }
  if (filter.contains("not")) {
    Statement statement{"NOT (", {}};
    append(statement, create_filter_statement(filter.at("not")));
    statement.text += ')';
    return statement;
  }
  return create_simple_filter_statement(filter);
}

Statement SQLStatementCreator::create_composed_filter_statement(const json& filter, const std::string& word) const {
  const json& member = filter.at(word);
  std::vector<const json*> elements;
  // Array elements and object values each become one term, and any other value becomes a single
  // term. null adds no term and leaves "()".
  if (member.is_array() || member.is_object()) {
    for (const json& element : member) {
      elements.push_back(&element);
    }
  } else if (!member.is_null()) {
    elements.push_back(&member);
  }
  const std::string joint = word == "and" ? " AND " : " OR ";
  Statement statement{"(", {}};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) {
      statement.text += joint;
    }
    const json& element = *elements[i];
    // Composed elements recurse through create_filter_statement; other elements must be simple
    // name/op/val objects.
    append(statement, is_composed_filter(element) ? create_filter_statement(element)
                                                  : create_simple_filter_statement(element));
  }
  statement.text += ')';
  return statement;
}

Statement SQLStatementCreator::create_simple_filter_statement(const json& filter) const {
  if (!filter.contains("name") || !filter.contains("op") || !filter.contains("val")) {
    throw EventQueryException("Filter does not consist of \"name\", \"op\" and \"val\":\n\n" +
                              filter.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // name and op must be JSON strings; otherwise the library throws its type error.
  const std::string name = filter.at("name").get<std::string>();
  const std::string op = filter.at("op").get<std::string>();
  const std::string_view column = column_of(name);
  const std::string_view sql = sql_operator(op);
  const json& value = filter.at("val");

  // Priority comparisons work by rank. gte "'Warn'" has rank 2 and gives IN (Info-free) Warn,
  // Alarm, Error; an unknown name makes lt and lte list all five and gt and gte list none.
  if (column == PRIORITY && is_comparison(op)) {
    Statement statement{std::string(column), {}};
    // eq compares the operand as given, with any apostrophes kept.
    if (op == "eq") {
      statement.text += " == ";
      append_operand(statement, value);
      return statement;
    }
    // By rank in the priority order; a name that is none of them ranks nowhere.
    std::size_t rank = PRIORITIES.size();
    if (value.is_string()) {
      const std::string given = without_apostrophes(value.get<std::string>());
      for (std::size_t i = 0; i < PRIORITIES.size(); ++i) {
        if (PRIORITIES[i] == given) {
          rank = i;
        }
      }
    }
    const bool known = rank < PRIORITIES.size();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < PRIORITIES.size(); ++i) {
      const bool listed = op == "gt"    ? known && i > rank
                          : op == "gte" ? known && i >= rank
                          : op == "lt"  ? !known || i < rank
                                        : !known || i <= rank;
      if (listed) {
        names.emplace_back(PRIORITIES[i]);
      }
    }
    statement.text += " IN ";
    append_list(statement, names);
    return statement;
  }

  // eq, gt, gte, lt and lte on a path column become address tests.
  if (is_path_column(column) && is_comparison(op)) {
    return create_path_statement(std::string(column), op, without_apostrophes(value.get<std::string>()));
  }

  // Every remaining case is column, operator and operand. For path columns the operands are first
  // turned into address texts.
  Statement statement{std::string(column) + " " + std::string(sql) + " ", {}};
  if (is_path_column(column)) {
    if (value.is_number()) {
      throw EventQueryException("A number is inappropriate as filter for paths.");
    }
    // An address text is kept as written; any other text is read as a path, then resolved, or used
    // as its literal text when no resolver is set.
    const auto address_of = [this](const std::string& text) {
      if (const auto address = as_address(text)) {
        return address->address;
      }
      const Path path(text);
      return resolver ? resolver(path).address : path.as_string();
    };
    if (value.is_array()) {
      std::vector<std::string> entries;
      for (const json& element : value) {
        entries.push_back(address_of(element.get<std::string>()));
      }
      append_list(statement, entries);
    } else {
      statement.text += '?';
      statement.parameters.emplace_back(address_of(value.get<std::string>()));
    }
    return statement;
  }
  // For other columns the operand is bound as given, including the pattern text of contains.
  append_operand(statement, value);
  return statement;
}

Statement SQLStatementCreator::create_path_statement(const std::string& column, const std::string& op,
                                                     const std::string& text) const {
  // An address text is used as it stands. Any other text must parse as a path; a parse failure
  // becomes an EventQueryException with the same message.
  if (const auto address = as_address(text)) {
    return create_path_statement(column, op, *address);
  }
  std::optional<Path> path;
  try {
    path.emplace(text);
  } catch (const InvalidPathException& e) {
    throw EventQueryException(e.what());
  }
  return create_path_statement(column, op, resolver ? resolver(*path) : literal_addresses(*path));
}

Statement SQLStatementCreator::create_path_statement(const std::string& column, const std::string& op,
                                                     const PathAddresses& addresses) const {
  Statement statement{column, {}};
  // eq matches the exact address only.
  if (op == "eq") {
    statement.text += " == ?";
    statement.parameters.emplace_back(addresses.address);
    return statement;
  }
  // At the root, gt and gte match every event with a value in the column, while lt and lte match
  // none, since nothing lies above the root.
  if (addresses.is_root) {
    if (op == "gt" || op == "gte") {
      statement.text += " IS NOT NULL";
    } else {
      statement.text += " IN ()";
    }
    return statement;
  }
  // Events under identified domains below carry addresses of their own, so each of those domains
  // adds its own prefix test. Example for "a/b" with gte: (substr(context, 1, ?) = ? OR context ==
  // ?) bound to 4, "a/b/" and "a/b".
  if (op == "gt" || op == "gte") {
    // A prefix test: pattern types hold "[", so no GLOB or LIKE pattern is made of an address.
    std::vector<std::string> prefixes{prefix_below(addresses.address)};
    for (const std::string& below : addresses.identified_below) {
      prefixes.push_back(prefix_below(below));
    }
    statement.text = "(";
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      statement.text += (i == 0 ? "substr(" : " OR substr(") + column + ", 1, ?) = ?";
      // substr counts characters, so the length is the prefix's character count, not its byte
      // size.
      statement.parameters.emplace_back(character_count(prefixes[i]));
      statement.parameters.emplace_back(prefixes[i]);
    }
    if (op == "gte") {
      statement.text += " OR " + column + " == ?";
      statement.parameters.emplace_back(addresses.address);
    }
    statement.text += ')';
    return statement;
  }
  // lt matches the ancestors' addresses, and lte adds the address itself.
  std::vector<std::string> entries = addresses.ancestors;
  if (op == "lte") {
    entries.push_back(addresses.address);
  }
  statement.text += " IN ";
  append_list(statement, entries);
  return statement;
}

} // namespace kx::information_model::json
