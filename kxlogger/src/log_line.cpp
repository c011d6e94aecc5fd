/*
 * Checks incoming log records, forms their file lines, cuts long messages at a UTF-8 boundary and
 * splits stored lines back into their parts. check_log_record looks at the members in a fixed
 * order, stops at the first one that fails, and builds the line from the members that passed. It
 * runs the message through truncate_log_message first. match_log_line scans a line once, by hand,
 * in place of the regular expression given in the header. The parts it returns are views into the
 * caller's line.
 */
#include "kx/kxlogger/log_line.hpp"

#include <nlohmann/json.hpp>

namespace kx::gateway {

namespace {

// Longest UTF-8 sequence is four bytes: a lead byte and at most three continuation bytes.
constexpr std::size_t UTF8_MAX_CONTINUATION = 3;

// A UTF-8 continuation byte has the form 10xxxxxx: masking off the top two bits must leave 0x80.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// What "." of the pattern matches.
bool is_any(char byte) { return byte != '\n' && byte != '\r'; }

// The text of a required, non-empty string member no longer than max_size, or nullptr.
const std::string* text_member(const nlohmann::json& record, const char* name, std::size_t max_size) {
  const auto member = record.find(name);
  if (member == record.end() || !member->is_string()) {
    return nullptr;
  }
  const auto& text = member->get_ref<const std::string&>();
  // max_size is npos for members without a limit. An empty text is refused like a missing one.
  if (text.empty() || text.size() > max_size) {
    return nullptr;
  }
  return &text;
}

// Position of the "]" closing a group that starts at start and holds at least one byte.
std::size_t group_end(std::string_view line, std::size_t start) {
  // A "]" found right at start would mean an empty group, so it is refused. When no "]" exists,
  // find already gives npos.
  const std::size_t end = line.find(']', start);
  if (end == start) {
    return std::string_view::npos;
  }
  return end;
}

}  // namespace

CheckedLogRecord check_log_record(const nlohmann::json& record) {
  CheckedLogRecord result;
  // Only null, {} and [] count as empty. An empty string or a number falls through to the
  // malformed branch.
  if (record.is_null() || ((record.is_object() || record.is_array()) && record.empty())) {
    result.error = LOG_RECORD_EMPTY;
    return result;
  }
  if (!record.is_object()) {
    result.error = LOG_RECORD_MALFORMED;
    return result;
  }
  constexpr std::size_t UNBOUNDED = std::string::npos;
  const std::string* origin = text_member(record, "origin", LOG_FIELD_MAX_SIZE);
  // Each member is checked only after the previous one passed, so every missing or bad member
  // gives the same malformed error.
  const std::string* severity = origin ? text_member(record, "severity", UNBOUNDED) : nullptr;
  const std::string* timestamp =
      severity ? text_member(record, "timestamp", LOG_FIELD_MAX_SIZE) : nullptr;
  const std::string* message = timestamp ? text_member(record, "message", UNBOUNDED) : nullptr;
  if (message == nullptr) {
    result.error = LOG_RECORD_MALFORMED;
    return result;
  }
  int level = -1;
  // The match is exact and case-sensitive: "Info" is refused.
  for (std::size_t index = 0; index < LOG_SEVERITIES.size(); ++index) {
    if (*severity == LOG_SEVERITIES[index]) {
      level = static_cast<int>(index);
      break;
    }
  }
  if (level < 0) {
    result.error = "invalid severity '" + *severity + "' (send from '" + *origin + "')";
    return result;
  }
  const std::string text = truncate_log_message(*message);
  result.level = level;
  result.line.reserve(timestamp->size() + origin->size() + severity->size() + text.size() + 8);
  result.line.append("[").append(*timestamp).append("] [").append(*origin).append("] [");
  result.line.append(*severity).append("] ").append(text);
  return result;
}

std::string truncate_log_message(std::string_view message, std::size_t limit) {
  if (message.size() <= limit) {
    return std::string(message);
  }
  // message[limit] is the first byte left out; when it continues a character, cut before that
  // character's lead byte.
  std::size_t cut = limit;
  // Steps back at most three bytes while the cut is on a continuation byte. For example, "abcd€x"
  // with limit 5 holds E2 82 AC at indices 4–6; index 5 is a continuation, so the cut moves to 4
  // and yields "abcd" plus the mark.
  for (std::size_t step = 0; step < UTF8_MAX_CONTINUATION && cut > 0 && is_continuation(message[cut]);
       ++step) {
    --cut;
  }
  // Still on a continuation byte after three steps, or at index 0, means the text near the limit
  // is not UTF-8, so the cut falls back to the limit itself.
  if (is_continuation(message[cut])) {
    cut = limit;
  }
  std::string result(message.substr(0, cut));
  result.append(LOG_TRUNCATION_MARK);
  return result;
}

std::optional<LogLineParts> match_log_line(std::string_view line) {
  constexpr auto NONE = std::string_view::npos;
  // "[" timestamp "] ["
  if (line.empty() || line[0] != '[') {
    return std::nullopt;
  }
  // Starting the search at 1 makes the timestamp at least one byte long and free of "]".
  const std::size_t end1 = group_end(line, 1);
  // The size check makes sure the indices end1+1 and end1+2 exist before they are read. This first
  // separator must be a space, while the later ones may be any byte except CR or LF.
  if (end1 == NONE || line.size() < end1 + 3 || line[end1 + 1] != ' ' || line[end1 + 2] != '[') {
    return std::nullopt;
  }
  // origin "]" any "["
  const std::size_t start2 = end1 + 3;
  const std::size_t end2 = group_end(line, start2);
  if (end2 == NONE || line.size() < end2 + 3 || !is_any(line[end2 + 1]) || line[end2 + 2] != '[') {
    return std::nullopt;
  }
  // severity "]" any message
  const std::size_t start3 = end2 + 3;
  const std::size_t end3 = group_end(line, start3);
  // Requiring end3+3 bytes leaves at least one message byte, as "(.+)" demands.
  if (end3 == NONE || line.size() < end3 + 3 || !is_any(line[end3 + 1])) {
    return std::nullopt;
  }
  const std::string_view message = line.substr(end3 + 2);
  // "." excludes CR and LF, so the message must contain neither.
  if (message.find_first_of("\r\n") != NONE) {
    return std::nullopt;
  }
  return LogLineParts{line.substr(1, end1 - 1), line.substr(start2, end2 - start2),
                      line.substr(start3, end3 - start3), message};
}

}  // namespace kx::gateway
