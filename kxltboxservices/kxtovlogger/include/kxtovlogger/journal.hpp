#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kxltbox/logging.hpp"
#include "kxltbox/result.hpp"

/// The journal entries of one service as the journal reader prints them ("-o json"), turned into
/// log records; no I/O.
namespace kxtovlogger {

/// The three members of one journal entry that are forwarded.
struct JournaldLog {
  std::string message;             // "MESSAGE"
  std::string priority;            // "PRIORITY"
  std::string realtime_timestamp;  // "__REALTIME_TIMESTAMP", microseconds since the epoch
};

/// Reads one output line: a JSON object holding the three members once each as strings (other
/// members are skipped, whatever they hold) and nothing but white space after it. The error names
/// the fault; of several missing members, the first of "MESSAGE", "PRIORITY",
/// "__REALTIME_TIMESTAMP".
kxltbox::Result<JournaldLog> parse_journal_line(std::string_view line);

/// "0" to "3": "error", "4": "warning", "5" and "6": "info", "7": "debug", anything else "critical".
std::string severity_of_priority(std::string_view priority);

/// The UTC time stamp of a signed decimal count of microseconds ("+" or "-" allowed); nothing when
/// the text is no such number or names no instant in the years 1 to 9999 (also a negative value
/// that is not a whole number of seconds).
std::optional<std::string> timestamp_of_realtime(std::string_view microseconds);

/// The text after the first "] " of message (a leading bracketed field removed); message itself
/// when it holds no "] ".
std::string message_of(std::string_view message);

/// The record forwarded for an entry of service, or nothing when the entry is dropped.
std::optional<kxltbox::logging::LogRecord> to_record(const JournaldLog& entry,
                                                     const std::string& service);

}  // namespace kxtovlogger
