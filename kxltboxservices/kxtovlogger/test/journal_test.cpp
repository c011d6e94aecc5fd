/*
 * Tests the pure functions: the priority table, the microsecond conversion at its limits, the
 * removal of the first bracketed field, JSON reading with its error texts, record building and the
 * command-line parser. Each table test runs every case and names the failing input in its message.
 */
#include "kxtovlogger/journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kxtovlogger/forward_journal.hpp"

namespace {

using kxtovlogger::message_of;
using kxtovlogger::parse_journal_line;
using kxtovlogger::severity_of_priority;
using kxtovlogger::timestamp_of_realtime;

// Only the single digits 0 to 7 map to a named level; any text of another length, even "06", is
// critical.
TEST(JournalTest, SeverityFollowsThePriority) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "error"},    {"1", "error"},    {"2", "error"},   {"3", "error"},
      {"4", "warning"},  {"5", "info"},     {"6", "info"},    {"7", "debug"},
      {"8", "critical"}, {"x", "critical"}, {"", "critical"}, {"10", "critical"},
      {"06", "critical"}};
  for (const auto& [priority, severity] : cases) {
    EXPECT_EQ(severity_of_priority(priority), severity) << "priority '" << priority << "'";
  }
}

TEST(JournalTest, TimestampOfMicroseconds) {
  // 253402300799999999 µs is the last microsecond of the year 9999, and -62135596800000000 is the
  // first instant of the year 1; one microsecond past either gives nothing. "9223372036854775808"
  // reaches the int64 minimum and is refused when negated. "-9223372036854775809" trips the
  // overflow guard, and "-1" leaves a negative remainder.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1700000000123456", "2023-11-14 22:13:20.123"},
      {"1700000000999999", "2023-11-14 22:13:20.999"},
      {"+1700000000123456", "2023-11-14 22:13:20.123"},
      {"-1000000", "1969-12-31 23:59:59.000"},
      {"0", "1970-01-01 00:00:00.000"},
      {"253402300799999999", "9999-12-31 23:59:59.999"},
      {"-62135596800000000", "0001-01-01 00:00:00.000"},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"17 00", std::nullopt},
      {"17a", std::nullopt},
      {" 17", std::nullopt},
      {"++17", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"253402300800000000", std::nullopt},   // year 10000
      {"-62135596800000001", std::nullopt},   // before the year 1
      {"9223372036854775807", std::nullopt},  // far beyond the year 9999
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(timestamp_of_realtime(text), expected) << "'" << text << "'";
  }
}

TEST(JournalTest, MessageLosesItsFirstBracketedField) {
  // "a]b" has no blank after the bracket, so it is kept whole; an empty message stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[12:00:00] [info] hello", "[info] hello"},
      {"a] b] c", "b] c"},
      {"a]b", "a]b"},
      {"plain text", "plain text"},
      {"] ", ""},
      {"", ""},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(message_of(message), expected) << "'" << message << "'";
  }
}

TEST(JournalTest, ReadsTheThreeMembersAmongOthers) {
  // Other members, nested objects with a MESSAGE key of their own, and arrays are all skipped. The
  // escape is decoded to UTF-8, and the trailing blanks and tab are accepted.
  const auto entry = parse_journal_line(
      R"({"_PID":"7","nested":{"MESSAGE":1,"a":[1,{"b":null}]},"PRIORITY":"6",)"
      R"("__REALTIME_TIMESTAMP":"1700000000123456","list":[true,false,1.5],"MESSAGE":"hello \u00e9"})"
      "  \t");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry.value().message, "hello \xC3\xA9");
  EXPECT_EQ(entry.value().priority, "6");
  EXPECT_EQ(entry.value().realtime_timestamp, "1700000000123456");
}

TEST(JournalTest, RefusesLinesThatAreNoEntry) {
  // Each case gives a part of the expected error text: the missing or wrongly typed member,
  // "duplicate", a parser syntax fault, or a top value that is not an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"MESSAGE":"x","__REALTIME_TIMESTAMP":"1"})", "`PRIORITY`"},
      {R"({})", "`MESSAGE`"},
      {R"({"other":1})", "`MESSAGE`"},
      {R"({"MESSAGE":null,"PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})", "`MESSAGE`"},
      {R"({"MESSAGE":[104,105],"PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})", "`MESSAGE`"},
      {R"({"MESSAGE":"x","PRIORITY":6,"__REALTIME_TIMESTAMP":"1"})", "`PRIORITY`"},
      {R"({"MESSAGE":"x","PRIORITY":"6","__REALTIME_TIMESTAMP":{}})", "`__REALTIME_TIMESTAMP`"},
      {R"({"MESSAGE":"x","MESSAGE":"y","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"})", "duplicate"},
      {R"({"MESSAGE":"x","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"} x)", "parse error"},
      {R"({"MESSAGE":"x","PRIORITY":"6","__REALTIME_TIMESTAMP":"1"}{})", "parse error"},
      {R"({"MESSAGE":"x","PRIORITY":"6")", "parse error"},
      {R"(["MESSAGE"])", "expected a journal entry"},
      {R"("text")", "expected a journal entry"},
      {"42", "expected a journal entry"},
      {"", "parse error"},
      {"not json", "parse error"},
  };
  for (const auto& [line, fault] : cases) {
    const auto entry = parse_journal_line(line);
    ASSERT_FALSE(entry) << line;
    EXPECT_NE(entry.error().message().find(fault), std::string::npos)
        << line << " -> " << entry.error().message();
  }
}

TEST(JournalTest, RecordOfAnEntry) {
  const auto record = kxtovlogger::to_record(
      {"[12:00:00] [info] hello", "6", "1700000000123456"}, "myservice");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->message, "[info] hello");
  EXPECT_EQ(record->origin, "myservice");
  EXPECT_EQ(record->severity, "info");
  EXPECT_EQ(record->timestamp, "2023-11-14 22:13:20.123");
  // The priority "8" does not drop an entry; it is the -1 µs time stamp that yields no record.
  EXPECT_FALSE(kxtovlogger::to_record({"z", "8", "-1"}, "myservice").has_value());
}

TEST(CommandLineTest, OneServiceArgument) {
  using Kind = kxtovlogger::CliOutcome::Kind;
  const auto run = kxtovlogger::parse_command_line({"myservice"});
  EXPECT_EQ(run.kind, Kind::RUN);
  EXPECT_EQ(run.cli.service, "myservice");
  // After "--", an argument that starts with '-' is taken as the service.
  EXPECT_EQ(kxtovlogger::parse_command_line({"--", "-odd"}).cli.service, "-odd");

  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"a", "b"}, {"-x"}, {"--verbose", "a"}}) {
    const auto outcome = kxtovlogger::parse_command_line(arguments);
    EXPECT_EQ(outcome.kind, Kind::ERROR);
    EXPECT_NE(outcome.text.find("Usage: kxtovlogger <SERVICE>"), std::string::npos);
  }
  for (const char* help : {"-h", "--help"}) {
    // The help option wins even after a positional argument.
    const auto outcome = kxtovlogger::parse_command_line({"a", help});
    EXPECT_EQ(outcome.kind, Kind::HELP);
    EXPECT_NE(outcome.text.find("SERVICE"), std::string::npos);
    EXPECT_NE(outcome.text.find("The name of the service whose output is to be logged"),
              std::string::npos);
  }
}

}  // namespace
