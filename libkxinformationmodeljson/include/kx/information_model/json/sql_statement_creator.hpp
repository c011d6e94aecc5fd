#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/structure/path.hpp"

namespace kx::information_model::json {

/// A statement for the event store: the text with one "?" per value and the values in
/// placeholder order. No request value is ever part of the text.
struct Statement {
  std::string text;
  std::vector<event::QueryParameter> parameters;
};

/// What a path condition compares with the path columns for one path.
struct PathAddresses {
  /// The text the path's own events carry.
  std::string address;
  /// The texts of the items above it, the topmost first.
  std::vector<std::string> ancestors;
  /// The texts of the identified domains strictly below it, whose subtrees carry addresses of
  /// their own.
  std::vector<std::string> identified_below;
  /// The path names the top of its tree.
  bool is_root = false;
};

/// Maps a path of a filter or of a request to the texts it is compared with; throws
/// EventQueryException "Invalid path." when the path names nothing. Without one, the path's
/// own text is compared.
using PathResolver = std::function<PathAddresses(const Path&)>;

/// The texts of the path itself: its text, the empty text and its leading parts above it.
PathAddresses literal_addresses(const Path& path);

/// Turns an event path and a JSON filter into a condition on the table Event, and that
/// condition into count, page and neighbour statements.
class SQLStatementCreator {
public:
  /// The empty condition: every event matches.
  SQLStatementCreator();
  /// An empty filter leaves the condition empty whatever the path. Otherwise the condition is
  /// the filter's, restricted to events at or below the path when it is not empty.
  /// Throws EventQueryException for a refused filter; the JSON library's type errors and
  /// InvalidPathException pass.
  SQLStatementCreator(const Path& path, const std::string& filter, PathResolver resolver = {});

  Statement get_count_statement() const;
  /// Rows in id order (descending unless ascending); a limit of 0 is no limit.
  Statement get_statement(std::uint32_t limit, std::uint32_t offset, bool ascending) const;
  /// The nearest matching event below the id, then the nearest above it.
  std::pair<Statement, Statement> get_siblings_statements(long id) const;

  /// The condition; empty text for every event.
  const Statement& get_condition() const { return condition; }

  static nlohmann::json parse_json_filter(const std::string& filter);
  static bool is_composed_filter(const nlohmann::json& filter);

  Statement create_filter_statement(const nlohmann::json& filter) const;
  Statement create_composed_filter_statement(const nlohmann::json& filter, const std::string& word) const;
  Statement create_simple_filter_statement(const nlohmann::json& filter) const;

private:
  Statement create_path_statement(const std::string& column, const std::string& op, const std::string& text) const;
  Statement create_path_statement(const std::string& column, const std::string& op,
                                  const PathAddresses& addresses) const;

  Statement condition;
  PathResolver resolver;
};

} // namespace kx::information_model::json
