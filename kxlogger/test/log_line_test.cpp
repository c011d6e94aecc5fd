/*
 * Tests the gateway's log record handling. check_log_record accepts a JSON record and either forms
 * its line or names why it refuses it. truncate_log_message cuts long messages without splitting a
 * UTF-8 character. match_log_line splits a formed line back into its four parts, and the tests
 * hold it to agree with std::regex on PATTERN. The serial number, command id and curl argument
 * helpers are pinned to fixed tables. Each table-driven case runs under SCOPED_TRACE, so a failure
 * names its case.
 */
#include "kx/kxlogger/log_line.hpp"

#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/kxlogger/logger.hpp"

namespace kx::gateway {
namespace {

using nlohmann::json;

// Four bracketed parts, the first three with no ']' inside. In ECMAScript '.' does not match '\r'
// or '\n', so a line terminator in a separator or in the message keeps the line from matching. One
// inside the brackets does not stop the match.
const char* const PATTERN = R"(^\[([^\]]+)\] \[([^\]]+)\].\[([^\]]+)\].(.+)$)";

// Builds a record whose four members are all strings; the cases below change it one member at a
// time.
json record(const std::string& origin, const std::string& severity, const std::string& timestamp,
            const std::string& message) {
  return {{"message", message}, {"origin", origin}, {"severity", severity}, {"timestamp", timestamp}};
}

TEST(LogLineTest, ChecksRecordsAndFormsTheirLines) {
  const std::string malformed(LOG_RECORD_MALFORMED);
  const std::string empty(LOG_RECORD_EMPTY);
  // A level of -1 marks a refused record; otherwise it is the level the accepted record must
  // carry, e.g. 0 for trace, 2 for info, 5 for critical and 6 for off.
  struct Case {
    const char* name;
    json record;
    int level;
    std::string text;  // line when accepted, error otherwise
  };
  auto without = [](const char* member) {
    json r = record("o", "info", "t", "m");
    r.erase(member);
    return r;
  };
  auto with = [](const char* member, json value) {
    json r = record("o", "info", "t", "m");
    r[member] = std::move(value);
    return r;
  };
  // Format directives and control characters in "bytes copied" must reach the line unchanged. A
  // 256-byte origin is accepted and a 257-byte one refused, which pins the length bound. Null and
  // empty containers give the empty error. A non-empty array, a scalar, a missing member, an empty
  // message or origin, or a member of the wrong type gives the malformed one.
  const Case cases[] = {
      {"info", record("svc", "info", "2024-01-01 00:00:00.000", "hello"), 2,
       "[2024-01-01 00:00:00.000] [svc] [info] hello"},
      {"trace", record("o", "trace", "t", "m"), 0, "[t] [o] [trace] m"},
      {"off", record("o", "off", "t", "m"), 6, "[t] [o] [off] m"},
      {"bytes copied", record("a%s{}", "critical", "%Y]", "x\ny\r{0}"), 5, "[%Y]] [a%s{}] [critical] x\ny\r{0}"},
      {"origin at 256 bytes", record(std::string(256, 'o'), "info", "t", "m"), 2,
       "[t] [" + std::string(256, 'o') + "] [info] m"},
      {"null", json(), -1, empty},
      {"empty object", json::object(), -1, empty},
      {"empty array", json::array(), -1, empty},
      {"array", json::array({1}), -1, malformed},
      {"string", "text", -1, malformed},
      {"number", 1, -1, malformed},
      {"boolean", false, -1, malformed},
      {"no origin", without("origin"), -1, malformed},
      {"no severity", without("severity"), -1, malformed},
      {"no timestamp", without("timestamp"), -1, malformed},
      {"no message", without("message"), -1, malformed},
      {"empty message", with("message", ""), -1, malformed},
      {"empty origin", with("origin", ""), -1, malformed},
      {"numeric timestamp", with("timestamp", 5), -1, malformed},
      {"object message", with("message", json::object()), -1, malformed},
      {"origin over 256 bytes", with("origin", std::string(257, 'o')), -1, malformed},
      {"timestamp over 256 bytes", with("timestamp", std::string(257, 't')), -1, malformed},
      // The members are checked before the severity.
      {"bad severity and no message", json{{"origin", "o"}, {"severity", "x"}, {"timestamp", "t"}}, -1,
       malformed},
      {"capital severity", with("severity", "Info"), -1, "invalid severity 'Info' (send from 'o')"},
      {"unknown severity", with("severity", "warn"), -1, "invalid severity 'warn' (send from 'o')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_log_record(c.record);
    EXPECT_EQ(checked.level, c.level);
    // accepted() must agree with the sign of the level, so a record can never be accepted with -1
    // or refused with a level.
    EXPECT_EQ(checked.accepted(), c.level >= 0);
    // Only one of line and error is compared per case, chosen by acceptance.
    EXPECT_EQ(checked.accepted() ? checked.line : checked.error, c.text);
  }
}

TEST(LogLineTest, CutsLongMessagesAtACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    std::size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";      // 2 bytes
  const std::string euro = "\xE2\x82\xAC";     // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  // The cut keeps only whole characters that end within limit, then appends " [truncated]". E.g.
  // "abc" plus é is 5 bytes; with limit 4 the é starts at byte 3 and ends at byte 5, so the cut
  // backs up to "abc". A run of '\x80' bytes with no lead byte is cut at the limit itself.
  const Case cases[] = {
      {"at the limit", "abcd", 4, "abcd"},
      {"ascii", "abcdef", 4, "abcd [truncated]"},
      {"two-byte character across", "abc" + e_acute, 4, "abc [truncated]"},
      {"two-byte character ends at limit", "ab" + e_acute + "x", 4, "ab" + e_acute + " [truncated]"},
      {"three-byte character across", "a" + euro + "x", 3, "a [truncated]"},
      {"four-byte character, one byte in", "a" + clef, 2, "a [truncated]"},
      {"four-byte character, three bytes in", "a" + clef + "z", 4, "a [truncated]"},
      {"no UTF-8 near the limit", "a" + std::string(6, '\x80'), 5, "a\x80\x80\x80\x80 [truncated]"},
      {"limit zero", "ab", 0, " [truncated]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_log_message(c.message, c.limit), c.expected);
  }
  // 40001 bytes: 'x' followed by 20000 two-byte characters, so every odd index starts a character.
  const std::string big = "x" + [&] {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      text += e_acute;
    }
    return text;
  }();
  // The default limit is 32768 bytes. At that limit the character starting at index 32767 would
  // end past it, so the cut backs up one byte and keeps 'x' and 16383 whole characters. An input
  // of exactly 32768 bytes comes back unchanged even though it ends in half a character.
  EXPECT_EQ(truncate_log_message(big), big.substr(0, 32767) + " [truncated]");
  EXPECT_EQ(truncate_log_message(big.substr(0, 32768)), big.substr(0, 32768));
  // check_log_record applies the same default cut to the message before forming the line.
  EXPECT_EQ(check_log_record(record("o", "info", "t", big)).line, "[t] [o] [info] " + big.substr(0, 32767) + " [truncated]");
}

// The hand-written matcher gives exactly what std::regex gives with the ECMAScript pattern.
void expect_same_as_regex(const std::string& line) {
  // Static, so the pattern is compiled once for all the calls of the tests.
  static const std::regex pattern(PATTERN);
  std::smatch match;
  const bool matched = std::regex_search(line, match, pattern);
  const auto parts = match_log_line(line);
  // The line is shown as JSON with invalid UTF-8 replaced, because the random lines need not be
  // valid UTF-8 and a strict dump would throw.
  ASSERT_EQ(parts.has_value(), matched) << json(line).dump(-1, ' ', true, json::error_handler_t::replace);
  if (matched) {
    EXPECT_EQ(parts->timestamp, match.str(1));
    EXPECT_EQ(parts->origin, match.str(2));
    EXPECT_EQ(parts->severity, match.str(3));
    EXPECT_EQ(parts->message, match.str(4));
  }
}

TEST(LogLineTest, MatchesLinesLikeTheRegularExpression) {
  // These probe separators other than a space, stray brackets, empty parts, an empty or missing
  // message, '\r' and '\n' in each place, and embedded NUL (built with explicit lengths so the
  // '\0' stays in).
  const std::string lines[] = {
      "[2024-01-01 00:00:00.000] [test] [info] hello",
      "[t] [o] [s] m",
      "[t] [o]x[s]ym",
      "[t] [o]][s]]m",
      "[t] [o][[s] m",
      "[t] [o] [s] ",
      "[t] [o] [s]  ",
      "[t] [o] [s]",
      "[t] [o] [s] m\r",
      "[t] [o] [s] m\rn",
      "[t] [o]\r[s] m",
      "[t] [o] [s]\rm",
      "[t\r] [o\n] [s\r] m",
      "[[t] [[o] [[s] m",
      "[] [o] [s] m",
      "[t] [] [s] m",
      "[t] [o] [] m",
      "[t]  [o] [s] m",
      "[t][o] [s] m",
      " [t] [o] [s] m",
      "[t] [o] [s] m ] [x]",
      "[t] [o] [s",
      "[t] [o",
      "[t",
      "[",
      "",
      "not an entry",
      std::string("[t\0] [o] [s] m\0", 15),
      std::string("[t] [o]\0[s]\0m", 13),
  };
  for (const auto& line : lines) {
    expect_same_as_regex(line);
  }
  // Random short lines over the bytes that matter to the pattern.
  const std::string alphabet = "[] x\r\n\0";
  // A fixed seed makes every run draw the same 20000 lines.
  std::mt19937 random(28);
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    const int length = static_cast<int>(random() % 18);
    for (int i = 0; i < length; ++i) {
      line += alphabet[random() % 7];
    }
    // Even rounds get a well-formed prefix, so the random tail exercises the message part; odd
    // rounds mostly fail in the brackets.
    if (round % 2 == 0) {
      line = "[a] [b] [c] " + line;
    }
    expect_same_as_regex(line);
  }
}

TEST(LogLineTest, MatchesLinesFarLongerThanTheRegularExpressionCanTake) {
  // A 1 MiB message, checked against match_log_line alone; std::regex is not tried on it.
  const std::string message(1 << 20, 'm');
  const std::string line = "[t] [o] [info] " + message;
  const auto parts = match_log_line(line);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->message.size(), message.size());
  // A trailing line feed makes the line fail, as it would with the pattern.
  EXPECT_FALSE(match_log_line(line + "\n").has_value());
}

TEST(LogLineTest, RefusesSerialNumbersAndCommandIdsThatChangeTopicsOrPaths) {
  struct Case {
    std::string text;
    bool serial;
    bool command_id;
  };
  // Slash, '+', '#' and NUL are refused by both checks. The empty text passes as a serial number
  // but not as a command id. Control characters pass as command ids but not as serial numbers.
  // Dots, spaces and non-ASCII bytes pass both.
  const Case cases[] = {
      {"QX3R7TZ5KW2M", true, true},
      {"", true, false},
      {"a.b-c_d e", true, true},
      {"..", true, true},
      {"a/b", false, false},
      {"a+", false, false},
      {"#", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x01", false, true},
      {"a\n", false, true},
      {"a\x7F", false, true},
      {"\xC3\xA9", true, true},
  };
  for (const auto& c : cases) {
    // The text is shown as JSON so control bytes and NUL appear escaped in the trace.
    SCOPED_TRACE(json(c.text).dump());
    EXPECT_EQ(is_valid_serial_number(c.text), c.serial);
    EXPECT_EQ(is_valid_command_id(c.text), c.command_id);
  }
}

TEST(LogLineTest, CurlGetsTheUrlOnlyAsTheValueOfUrlWithSafeLimits) {
  // The URL text starts with "-K", which curl would read as an option if it stood alone; placed
  // after --url it can only be the URL.
  const auto argv = upload_command("/tmp/d/kxdeviceS.log", "-K/etc/x");
  // -o /dev/null with -w %{http_code} leaves only the status code on standard output. --proto
  // limits the transfer to HTTP and HTTPS, and --globoff keeps brackets and braces literal. curl
  // gives up after 30 s to connect, 30 s below 1 byte per second, or 600 s in all.
  const std::vector<std::string> expected = {
      "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-T", "/tmp/d/kxdeviceS.log",
      "--proto", "=http,https", "--globoff", "--connect-timeout", "30", "--speed-limit", "1",
      "--speed-time", "30", "--max-time", "600", "--url", "-K/etc/x"};
  EXPECT_EQ(argv, expected);
}

}  // namespace
}  // namespace kx::gateway
