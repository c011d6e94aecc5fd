#pragma once

// The record check, the line shape and the message truncation of the log collector. Pure
// functions without any I/O, so that they can be driven with arbitrary input.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// Longest "origin" and "timestamp" of a record, in bytes.
inline constexpr std::size_t LOG_FIELD_MAX_SIZE = 256;
/// Longest "message" written unchanged, in bytes; a longer one is cut and marked.
inline constexpr std::size_t LOG_MESSAGE_MAX_SIZE = 32768;
inline constexpr std::string_view LOG_TRUNCATION_MARK = " [truncated]";

/// The accepted severity texts; the index is the level (0 trace to 6 off).
inline constexpr std::array<std::string_view, 7> LOG_SEVERITIES = {
    "trace", "debug", "info", "warning", "error", "critical", "off"};

inline constexpr std::string_view LOG_RECORD_EMPTY = "empty log message";
inline constexpr std::string_view LOG_RECORD_MALFORMED = "log message malformed";

/// Outcome of check_log_record.
struct CheckedLogRecord {
  /// Index into LOG_SEVERITIES; -1 when the record is refused.
  int level = -1;
  /// Accepted: "[" timestamp "] [" origin "] [" severity "] " message, without a newline.
  std::string line;
  /// Refused: the text to log at error level.
  std::string error;

  bool accepted() const { return level >= 0; }
};

/// Checks one log record and forms its file line. Refused are null, {} and [] ("empty log
/// message"); anything but an object, and a record whose "origin", "severity", "timestamp" or
/// "message" is missing, not a string or empty, or whose origin or timestamp exceeds
/// LOG_FIELD_MAX_SIZE ("log message malformed"); a severity that is not exactly one of
/// LOG_SEVERITIES ("invalid severity '<severity>' (send from '<origin>')"). The message is
/// passed through truncate_log_message; all texts are copied byte for byte.
CheckedLogRecord check_log_record(const nlohmann::json& record);

/// The message unchanged when it holds at most limit bytes; otherwise its first bytes up to a UTF-8
/// character boundary at or before limit, followed by LOG_TRUNCATION_MARK. Where the text is not
/// UTF-8 near the limit it is cut at the limit.
std::string truncate_log_message(std::string_view message,
                                 std::size_t limit = LOG_MESSAGE_MAX_SIZE);

/// The four parts of a stored line; views into the matched line.
struct LogLineParts {
  std::string_view timestamp;
  std::string_view origin;
  std::string_view severity;
  std::string_view message;
};

/// Matches a whole line against "^\[([^\]]+)\] \[([^\]]+)\].\[([^\]]+)\].(.+)$" (ECMAScript:
/// "." is any byte but "\r" and "\n", the groups any bytes but "]"), in one pass over the line.
/// Empty when the line does not match.
std::optional<LogLineParts> match_log_line(std::string_view line);

}  // namespace kx::gateway
