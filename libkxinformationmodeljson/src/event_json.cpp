/*
 * Answers event queries for the JSON server and converts single events to and from JSON objects.
 * The query entry point splits the raw query text into name/value pairs and decodes them. It reads
 * paging and flags, and builds a SQLStatementCreator from any filter. It then fetches either the
 * two neighbours of one event id or one page of events through the DAO, adding a total count on
 * request. Every refusal of a parameter raises EventQueryException.
 */
#include "kx/information_model/json/event_json.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/URI.h>
#include <nlohmann/json.hpp>

#include "kx/information_model/structure/symbol_info.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::json {

namespace {

// Splits at every separator and keeps empty pieces: "a&&b" gives "a", "", "b", and an empty text
// gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(separator, begin);
    pieces.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) {
      return pieces;
    }
    begin = end + 1;
  }
}

// Poco's syntax error for a malformed percent escape becomes the query error "Invalid query
// parameter".
std::string decoded(const std::string& text) {
  std::string result;
  try {
    Poco::URI::decode(text, result);
  } catch (const Poco::SyntaxException&) {
    throw EventQueryException("Invalid query parameter");
  }
  return result;
}

// As stream extraction reads an unsigned 32-bit number: leading white space, an optional sign
// (a minus wraps modulo 2^32), digits up to the first other character; no digit or an overflow
// is refused.
std::uint32_t read_integer(const std::string& name, const std::string& text) {
  // Builds the error without throwing it, so every refusal below throws the same message naming
  // the parameter.
  const auto refuse = [&name]() { return EventQueryException("Query parameter is not an integer: " + name); };
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
    throw refuse();
  }
  // Accumulated in 64 bits so that passing 2^32-1 is caught before wrapping: "4294967296" reaches
  // 4294967296 and is refused.
  std::uint64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      throw refuse();
    }
  }
  const auto number = static_cast<std::uint32_t>(value);
  // The minus is applied in unsigned arithmetic: "-1" gives 4294967295, and "-0" gives 0.
  return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

template <typename E>
E symbol_named(const std::string& name) {
  return symbol_list::symbol_from_name<E>(name);
}

} // namespace

nlohmann::json to_json(event::IEventDAO& dao, const Path& path, const std::string& query,
                       const PathResolver& resolver) {
  // These defaults hold when the query omits a parameter: pages of ten, starting at the first
  // match, in descending id order, with no count and no neighbour lookup; the default creator
  // matches every event.
  std::uint32_t top = 10;
  std::uint32_t skip = 0;
  std::uint32_t siblings_for = 0;
  bool ascending = false;
  bool count = false;
  SQLStatementCreator creator;

  // Split before decoding, so that a filter may hold an encoded "&" or "=".
  for (const std::string& part : query.empty() ? std::vector<std::string>{} : split(query, '&')) {
    const std::vector<std::string> pieces = split(part, '=');
    if (pieces.size() != 2 || part.empty()) {
      throw EventQueryException("Invalid query parameter");
    }
    const std::string name = decoded(pieces[0]);
    const std::string value = decoded(pieces[1]);
    // Unknown names are ignored. ascending and $count switch on only for the exact value "true". A
    // repeated name overrides the earlier value, and a later filter replaces the creator.
    if (name == "$top") {
      top = read_integer(name, value);
    } else if (name == "$skip") {
      skip = read_integer(name, value);
    } else if (name == "ascending" && value == "true") {
      ascending = true;
    } else if (name == "siblingsFor") {
      siblings_for = read_integer(name, value);
    } else if (name == "$count" && value == "true") {
      count = true;
    } else if (name == "filter") {
      // The filter is parsed here, so a bad filter throws before the store is touched.
      creator = SQLStatementCreator(path, value, resolver);
    }
  }

  nlohmann::json reply;
  nlohmann::json& events = reply["events"] = nlohmann::json::array();
  // A nonzero siblingsFor takes precedence: $top, $skip, ascending and $count are ignored, and the
  // reply has no "incomplete" member. Because 0 means off, id 0 cannot be asked for.
  if (siblings_for != 0) {
    const auto statements = creator.get_siblings_statements(static_cast<long>(siblings_for));
    // The events from the first statement come first in the array, then those from the second.
    for (const Statement* statement : {&statements.first, &statements.second}) {
      for (const event::Event& event : dao.get_events(statement->text, statement->parameters)) {
        events.push_back(to_json(event));
      }
    }
    return reply;
  }

  // One row more than asked is fetched to learn whether more matches exist. With $top=10, getting
  // 11 rows back sets incomplete and drops the 11th.
  const Statement page = creator.get_statement(top + 1u, skip, ascending);
  std::vector<event::Event> found = dao.get_events(page.text, page.parameters);
  const bool incomplete = found.size() > top;
  if (incomplete) {
    found.pop_back();
  }
  for (const event::Event& event : found) {
    events.push_back(to_json(event));
  }
  reply["incomplete"] = incomplete;
  if (count) {
    const Statement counting = creator.get_count_statement();
    // The count uses the same condition without paging, so it counts every match, not just this
    // page.
    reply["count"] = dao.count_events(counting.text, counting.parameters);
  }
  return reply;
}

// Priority and kind are written as symbol names and the timestamp as ISO 8601 text.
// procedural_context appears only when set, which matches what event_from_json treats as optional.
nlohmann::json to_json(const event::Event& event) {
  nlohmann::json object;
  object["id"] = event.id;
  object["timestamp"] = to_iso8601_string(event.timestamp);
  object["priority"] = SymbolInfo(event.priority).get_name();
  object["kind"] = SymbolInfo(event.kind).get_name();
  object["message"] = event.message;
  object["context"] = event.get_context().as_string();
  if (event.procedural_context) {
    object["procedural_context"] = event.procedural_context->as_string();
  }
  object["subclass"] = event.subclass;
  object["typeId"] = event.type_id;
  return object;
}

event::Event event_from_json(const nlohmann::json& object) {
  // The context is needed to construct the event, so it is read first; every member other than
  // procedural_context is required.
  event::Event event{AbsolutePath(object.at("context").get<std::string>())};
  event.id = object.at("id").get<std::int64_t>();
  event.timestamp = date_time_from_iso8601_string(object.at("timestamp").get<std::string>());
  event.priority = symbol_named<symbol_list::PRIORITY>(object.at("priority").get<std::string>());
  event.kind = symbol_named<symbol_list::KIND>(object.at("kind").get<std::string>());
  event.message = object.at("message").get<std::string>();
  if (object.contains("procedural_context")) {
    event.procedural_context = AbsolutePath(object.at("procedural_context").get<std::string>());
  }
  event.subclass = object.at("subclass").get<std::string>();
  event.type_id = object.at("typeId").get<std::string>();
  return event;
}

} // namespace kx::information_model::json
