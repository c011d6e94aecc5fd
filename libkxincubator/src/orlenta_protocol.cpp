/*
 * Turns Orlenta reply text into values and values into command text. Regex checkers and parsers
 * sort each reply line (OK, setter result, numbered reply, version, status, element temperatures)
 * and pull numbers out of it. whole_number normalises a single number before stod or stoi sees it.
 * Every pattern check goes through full_match, so a text longer than max_pattern_text never
 * matches and the parsers then throw. Malformed values raise BadValueError and malformed or
 * unexpected lines raise CommunicationError, while bit masks, feature words and numeric codes are
 * decoded into AlarmState values, flags and durations.
 */
#include "kx/device/incubator/orlenta_protocol.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <regex>

namespace kx::device::incubator::orlenta {

namespace {

// Matches the whole text only, and tests the length cap first so regex_match never runs on longer
// input.
bool full_match(const std::string& text, const std::regex& pattern, std::smatch& groups) {
  return text.size() <= max_pattern_text && std::regex_match(text, groups, pattern);
}

bool full_match(const std::string& text, const std::regex& pattern) {
  std::smatch groups;
  return full_match(text, pattern, groups);
}

const std::regex& two_numbers() {
  // Each of the two numbers is one to three digits, one optional character of any kind and up to
  // two more digits, with spaces allowed before, between and after. parse_two_numbers,
  // parse_one_of_two_numbers and parse_two_flags share this pattern.
  static const std::regex pattern(R"( *(\d{1,3}.?\d{0,2}) *(\d{1,3}.?\d{0,2}) *)");
  return pattern;
}

/// A number read whole: white space around it, an optional sign, digits with at most one decimal
/// separator ("." or ",") among or after them. The number with "." as its separator, or nullopt
/// when any other character is in it.
std::optional<std::string> whole_number(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
  std::string number = text.substr(begin, end - begin);
  bool digit = false;
  bool separator = false;
  // Example: " 12,5 " is trimmed to "12,5" and returned as "12.5". "1.2.3" fails on its second
  // separator, "1-" fails on a sign past index 0, and "-" alone fails for having no digit.
  for (std::size_t i = 0; i < number.size(); ++i) {
    char& c = number[i];
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit = true;
    } else if ((c == '.' || c == ',') && !separator) {
      separator = true;
      // The separator is rewritten in place, so stod and stoi only ever see a dot.
      c = '.';
    } else if (!((c == '-' || c == '+') && i == 0)) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return number;
}

}  // namespace

std::string command_word(int number) {
  char word[32];
  // Writes the fixed prefix followed by the number zero-padded to five digits, so 12 gives
  // "TARNQUIEL00012".
  std::snprintf(word, sizeof word, "TARNQUIEL%05d", number);
  return word;
}

std::string format_value(double value) {
  // Refused when the value rounds to 100 or more, so 99.4 passes but 99.5 and 99.96 throw.
  if (std::round(value) >= 100)
    throw CommunicationError("Orlenta Values must be representable with two digits in the integer part.");
  char text[64];
  // Uses width 4 with zero padding and one decimal: 3.14159 gives "03.1" and 25 gives "25.0".
  std::snprintf(text, sizeof text, "%04.1f", value);
  return text;
}

double parse_float(const std::string& text) {
  const std::optional<std::string> number = whole_number(text);
  if (!number) throw BadValueError("Answer should be an float but was" + text);
  try {
    return std::stod(*number);
  } catch (const std::invalid_argument&) {
    throw BadValueError("Answer should be an float but was" + text);
  }
}

int parse_int(const std::string& text) {
  const std::optional<std::string> number = whole_number(text);
  // Digits after the separator other than zeros: no integer.
  const std::size_t separator = number ? number->find('.') : std::string::npos;
  // Example: "12.00" passes and stoi reads "12" from the part before the dot, while "12.5" throws.
  // ".0" leaves an empty integer part, which stoi rejects and the catch below turns into
  // BadValueError.
  if (!number ||
      (separator != std::string::npos && number->find_first_not_of('0', separator + 1) != std::string::npos)) {
    throw BadValueError("Answer should be an integer but was" + text);
  }
  try {
    return std::stoi(number->substr(0, separator), nullptr, 10);
  } catch (const std::invalid_argument&) {
    throw BadValueError("Answer should be an integer but was" + text);
  }
}

// Any nonzero integer is true: "1.0" gives true, "0" gives false, and "0.5" throws from parse_int.
bool parse_flag(const std::string& text) { return parse_int(text) != 0; }

std::pair<double, double> parse_two_numbers(const std::string& text) {
  std::smatch groups;
  if (!full_match(text, two_numbers(), groups)) throw BadValueError("Wrong Answer" + text);
  // Each captured group is parsed again by parse_float, so a comma in it is read as a decimal
  // separator.
  return {parse_float(groups[1]), parse_float(groups[2])};
}

double parse_one_of_two_numbers(const std::string& text, std::size_t which) {
  std::smatch groups;
  // which 0 picks the first number and 1 the second; any larger which throws even for a
  // well-formed line.
  if (!full_match(text, two_numbers(), groups) || which > 1) throw BadValueError("Wrong Answer" + text);
  return parse_float(groups[which + 1]);
}

std::array<int, 3> parse_three_ints(const std::string& text) {
  static const std::regex pattern(
      R"( *(\d{1,3}.?\d{0,2}) *(\d{1,3}.?\d{0,2}) *(\d{1,3}.?\d{0,2}) *)");
  std::smatch groups;
  if (!full_match(text, pattern, groups)) throw BadValueError("Wrong Answer" + text);
  // Each group goes through parse_int, so a group with nonzero decimals such as "1.5" throws.
  return {parse_int(groups[1]), parse_int(groups[2]), parse_int(groups[3])};
}

std::pair<bool, bool> parse_two_flags(const std::string& text) {
  std::smatch groups;
  if (!full_match(text, two_numbers(), groups)) throw BadValueError("Wrong Answer" + text);
  return {parse_flag(groups[1]), parse_flag(groups[2])};
}

bool is_ok(const std::string& text) {
  // ECMAScript '.' matches neither '\r' nor '\n'. Only a text without line terminators that ends
  // in OK matches, so "OK\r\n" does not.
  static const std::regex pattern(".*OK");
  return full_match(text, pattern);
}

// Only these two exact texts count; a line with spaces before its CRLF is not blank.
bool is_blank_line(const std::string& line) { return line == "\r\n" || line == "\a\r\n"; }

bool is_event_line(const std::string& line) {
  static const std::regex pattern("([.*]).*\r?\n? ");
  return full_match(line, pattern);
}

std::string parse_numbered_reply(const std::string& line, const std::string& word) {
  // Matches an optional bell character, a run of word characters, one or more spaces, the rest of
  // the line, then CRLF. Example: "\aTARNQUIEL00012 25.0\r\n" with word command_word(12) returns
  // "25.0".
  static const std::regex pattern("\a?(\\w*) +(.*)\r\n");
  std::smatch groups;
  if (!full_match(line, pattern, groups)) throw CommunicationError("Wrong reply format: " + line);
  // A well-formed reply for another word is an error, not a line to skip.
  if (groups[1] != word)
    throw CommunicationError("Reply command not expected: " + groups[1].str() + " " + word);
  return groups[2];
}

bool is_setter_reply(const std::string& line) {
  // Accepts a line ending in "OK\r\n" or "invalid!\r\n"; setter_accepted then tells the two apart.
  static const std::regex pattern("(.*OK\r\n|.*invalid!\r\n)");
  return full_match(line, pattern);
}

bool setter_accepted(const std::string& line) {
  // Only the last four characters are compared, and a line shorter than four is refused before any
  // compare.
  return line.size() >= 4 && line.compare(line.size() - 4, 4, "OK\r\n") == 0;
}

namespace {
const std::regex& version_pattern() {
  // Needs at least one character before the "BA" word, then word characters, then only non-word
  // characters such as CRLF up to the end. Example: "SW BA12\r\n" yields "BA12" as group 1.
  static const std::regex pattern(R"(.+?(BA[\w\d]+)[^\w]*$)");
  return pattern;
}
}  // namespace

bool is_version_reply(const std::string& line) { return full_match(line, version_pattern()); }

std::string parse_software_version(const std::string& line) {
  std::smatch groups;
  if (!full_match(line, version_pattern(), groups))
    throw CommunicationError("Wrong Answer for Software version" + line);
  return groups[1];
}

std::pair<double, double> parse_status_line(const std::string& line) {
  // Example: "T Actual 37.0, Setpoint 37.5,\r\n" captures "37.0" and "37.5"; each group is
  // followed by exactly one character before the next literal.
  static const std::regex pattern(".+Actual (.+). Setpoint (.+).\r\n");
  std::smatch groups;
  if (!full_match(line, pattern, groups)) throw CommunicationError("Unknown reply: " + line);
  try {
    // stod reads a leading number and ignores what follows, so "37.0C" still gives 37.0. A group
    // that does not start with a number throws invalid_argument, which is caught below.
    return {std::stod(groups[1]), std::stod(groups[2])};
  } catch (const std::invalid_argument&) {
    throw BadValueError("Unknown reply: " + groups[1].str() + " " + groups[2].str());
  }
}

OrlentaElementTemperatures parse_element_temperatures(const std::string& answer) {
  static const std::regex pattern(
      R"(.*(\d\d\.\d\d)..(\d\d\.\d\d)..(\d\d\.\d\d)..(\d\d\.\d\d)..(\d\.\d{3}).*)");
  std::smatch groups;
  if (!full_match(answer, pattern, groups)) throw BadValueError("Unknown reply: " + answer);
  const double first = parse_float(groups[1]);
  const double second = parse_float(groups[2]);
  const double third = parse_float(groups[3]);
  const double fourth = parse_float(groups[4]);
  // The fields take the values in reverse of their order on the line, so the first value read goes
  // last.
  return {fourth, third, second, first};
}

namespace {
bool bit(std::uint32_t mask, int n) { return ((mask >> n) & 1U) != 0; }
}  // namespace

// Bits are tested in order and the first set one wins, so mask 0x8001 (bits 0 and 15) reports low,
// not fault.
AlarmState temperature_alarm(std::uint32_t mask) {
  if (bit(mask, 0)) return AlarmState::low;
  if (bit(mask, 1)) return AlarmState::high;
  if (bit(mask, 11)) return AlarmState::sensor_error;
  if (bit(mask, 15)) return AlarmState::fault;
  return AlarmState::none;
}

AlarmState co2_alarm(std::uint32_t mask) {
  if (bit(mask, 2)) return AlarmState::low;
  if (bit(mask, 3)) return AlarmState::high;
  if (bit(mask, 5)) return AlarmState::fault;
  if (bit(mask, 12)) return AlarmState::sensor_error;
  return AlarmState::none;
}

AlarmState o2_alarm(std::uint32_t mask) {
  if (bit(mask, 8)) return AlarmState::low;
  if (bit(mask, 9)) return AlarmState::high;
  return AlarmState::none;
}

AlarmState rh_alarm(std::uint32_t mask) { return bit(mask, 10) ? AlarmState::low : AlarmState::none; }

bool humidity_tray_empty(std::uint32_t mask) { return bit(mask, 7); }

// O2 is present when any of the low three bits of the second word is set; RH and the tray sensor
// come from bits 4 and 2 of the first word.
bool has_o2(const std::array<int, 3>& features) { return (features[1] & 7) != 0; }
bool has_rh(const std::array<int, 3>& features) { return (features[0] & 0x10) != 0; }
bool has_humidity_tray_sensor(const std::array<int, 3>& features) { return (features[0] & 0x04) != 0; }

std::chrono::seconds door_open_time_alarm(int code) {
  // Codes 0 to 5 step by 15 seconds: 0 gives 15 s, 3 gives 60 s and 5 gives 90 s. Code 6 maps to
  // seconds::max().
  if (code >= 0 && code <= 5) return std::chrono::seconds(15 * (code + 1));
  if (code == 6) return std::chrono::seconds::max();
  throw BadValueError("Door open Alarm Time was not a vaild response, answer was:" +
                           std::to_string(code));
}

std::chrono::seconds alarm_delay_after_door_open(int code) {
  switch (code) {
    // Codes 0 to 3 give 15, 20, 30 and 60 minutes; any other code throws.
    case 0: return std::chrono::seconds(900);
    case 1: return std::chrono::seconds(1200);
    case 2: return std::chrono::seconds(1800);
    case 3: return std::chrono::seconds(3600);
    default:
      throw BadValueError("Alarm Delay after door open was not a vaild response, answer was:" +
                               std::to_string(code));
  }
}

}  // namespace kx::device::incubator::orlenta
