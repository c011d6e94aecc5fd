/*
 * Turns one line of the journal reader's JSON output into a JournaldLog, and that into a log
 * record. The line is read by a SAX handler that tracks nesting depth and which wanted member a
 * depth-1 key named. It keeps only the three wanted string values and stops at the first fault,
 * whose text parse_journal_line returns as the error. The record takes its severity from the
 * priority, its time stamp from the microsecond count and its message from message_of. A count
 * that yields no time stamp yields no record.
 */
#include "kxtovlogger/journal.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace kxtovlogger {

namespace {

// The order gives the index used in values and seen, and decides which missing member is named
// first: for {} it is MESSAGE.
constexpr std::array<const char*, 3> MEMBERS = {"MESSAGE", "PRIORITY", "__REALTIME_TIMESTAMP"};

// Reads the three members in one pass; every other value is skipped without being stored.
class EntryReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t) override { return scalar("an integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("an integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a floating point number"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool string(string_t& value) override {
    if (depth == 0) {
      return fail("invalid type: string, expected a journal entry object");
    }
    // Only the value of a wanted member at depth 1 is stored; strings under other keys or inside
    // nested values are passed over.
    if (depth == 1 && member >= 0) {
      values[static_cast<std::size_t>(member)] = std::move(value);
      seen[static_cast<std::size_t>(member)] = true;
      member = -1;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (!container_allowed("an object")) {
      return false;
    }
    ++depth;
    return true;
  }

  // Keys below depth 1 belong to nested objects, such as a "MESSAGE" inside another member, and
  // never select a member. A second occurrence of an already stored member fails at once.
  bool key(string_t& name) override {
    if (depth != 1) {
      return true;
    }
    member = -1;
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
      if (name == MEMBERS[i]) {
        if (seen[i]) {
          return fail(std::string("duplicate field `") + MEMBERS[i] + "`");
        }
        member = static_cast<int>(i);
      }
    }
    return true;
  }

  // Completeness is checked only when the top object closes, so complete stays false for any top
  // value that is not an object.
  bool end_object() override {
    if (--depth == 0) {
      for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
        if (!seen[i]) {
          return fail(std::string("missing field `") + MEMBERS[i] + "`");
        }
      }
      complete = true;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (!container_allowed("an array")) {
      return false;
    }
    ++depth;
    return true;
  }

  bool end_array() override {
    --depth;
    return true;
  }

  // Syntax faults, trailing text included, arrive here. The parser's message contains "parse
  // error", which the tests look for.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    return fail(error.what());
  }

  const std::string& error() const { return description; }
  bool complete = false;
  std::array<std::string, 3> values;

 private:
  bool scalar(const char* kind) {
    if (depth == 0) {
      return fail(std::string("invalid type: ") + kind + ", expected a journal entry object");
    }
    if (depth == 1 && member >= 0) {
      return fail(std::string("invalid type: ") + kind + ", expected a string for `" +
                  MEMBERS[static_cast<std::size_t>(member)] + "`");
    }
    return true;
  }

  // At depth 0 an object is the entry itself and an array is refused. At depth 1, a container
  // given as a wanted member's value is refused.
  bool container_allowed(const char* kind) {
    if (depth == 0 && std::string(kind) == "an array") {
      return fail("invalid type: sequence, expected a journal entry object");
    }
    if (depth == 1 && member >= 0) {
      return fail(std::string("invalid type: ") + kind + ", expected a string for `" +
                  MEMBERS[static_cast<std::size_t>(member)] + "`");
    }
    return true;
  }

  // Keeps only the first fault text. Returning false stops the parse.
  bool fail(std::string text) {
    if (description.empty()) {
      description = std::move(text);
    }
    return false;
  }

  int depth = 0;
  int member = -1;  // index of the member whose value comes next, at depth 1
  std::array<bool, 3> seen{};
  std::string description;
};

}  // namespace

kxltbox::Result<JournaldLog> parse_journal_line(std::string_view line) {
  EntryReader reader;
  // The final true makes the parser require the end of input after the value, so anything but
  // white space after the object fails.
  const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.complete) {
    // The fallback text covers a stop that left no description.
    return kxltbox::Error(reader.error().empty() ? std::string("not a journal entry") : reader.error());
  }
  return JournaldLog{std::move(reader.values[0]), std::move(reader.values[1]),
                     std::move(reader.values[2])};
}

std::string severity_of_priority(std::string_view priority) {
  // Only a single character maps, so "06" and "10" fall through to critical.
  if (priority.size() == 1) {
    switch (priority.front()) {
      case '0':
      case '1':
      case '2':
      case '3':
        return "error";
      case '4':
        return "warning";
      case '5':
      case '6':
        return "info";
      case '7':
        return "debug";
      default:
        break;
    }
  }
  return "critical";
}

std::optional<std::string> timestamp_of_realtime(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Accumulated as a negative number, which reaches the int64 minimum too.
  std::int64_t value = 0;
  // Digits are accumulated as a negative number because the int64 minimum has no positive
  // counterpart. "-9223372036854775808" reaches it exactly, while the same digits without '-' are
  // refused when negated.
  constexpr std::int64_t MINIMUM = std::numeric_limits<std::int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const int digit = c - '0';
    // value * 10 - digit stays at or above MINIMUM exactly when value is at least (MINIMUM +
    // digit) / 10, because truncation toward zero rounds this negative quotient up.
    if (value < (MINIMUM + digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == MINIMUM) {
      return std::nullopt;
    }
    value = -value;
  }
  // Division truncates toward zero, so a negative count that is not whole seconds leaves a
  // negative remainder and is refused. "-1" gives 0 and -1; "-1000000" gives -1 and 0, which is
  // 23:59:59.000 on the day before the epoch.
  const std::int64_t seconds = value / 1000000;
  const std::int64_t remainder = value % 1000000;
  if (remainder < 0) {
    return std::nullopt;
  }
  // The sub-second part is passed in nanoseconds: 123456 µs becomes 123456000 and is printed as
  // ".123". The year range is not checked here; format_timestamp's empty result is passed on.
  return kxltbox::logging::format_timestamp(seconds, static_cast<std::uint32_t>(remainder * 1000));
}

std::string message_of(std::string_view message) {
  // Only the first "] " counts: "a] b] c" gives "b] c", and "] " gives an empty message.
  const std::size_t mark = message.find("] ");
  if (mark == std::string_view::npos) {
    return std::string(message);
  }
  return std::string(message.substr(mark + 2));
}

std::optional<kxltbox::logging::LogRecord> to_record(const JournaldLog& entry,
                                                     const std::string& service) {
  // Only the time stamp can drop an entry; any priority and any message still give a record.
  std::optional<std::string> timestamp = timestamp_of_realtime(entry.realtime_timestamp);
  if (!timestamp) {
    return std::nullopt;
  }
  return kxltbox::logging::LogRecord{message_of(entry.message), service,
                                     severity_of_priority(entry.priority), std::move(*timestamp)};
}

}  // namespace kxtovlogger
