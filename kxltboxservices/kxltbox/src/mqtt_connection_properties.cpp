/*
 * Reads the MQTT broker settings from plain key=value text and turns them into an
 * MqttConnectionProperties. load reads the whole settings file at the path resolved through
 * system_path, checks that it is UTF-8 and passes it to parse_properties. When the file cannot be
 * read or is not UTF-8, load logs one error and returns a default-constructed value.
 * parse_properties collects every key first and converts the host, port and keepalive entries only
 * afterwards, so a key's last line wins and absent keys keep their defaults.
 */
#include "kxltbox/connection/mqtt_connection_properties.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <optional>

#include <spdlog/logger.h>

#include "kxltbox/logging.hpp"
#include "kxltbox/system_path.hpp"
#include "kxltbox/utf8.hpp"

namespace kxltbox::connection::mqtt_connection_properties {

namespace {

// Strips leading and trailing ASCII whitespace, including a carriage return left by CRLF line
// ends; an all-blank line gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Digits only, optionally after one "+"; nothing when empty, malformed or above maximum.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. With maximum 65535, value 6553 and digit 6, the
    // bound is (65535-6)/10 = 6552, so 65536 is refused; digit 5 gives a bound of 6553, so 65535
    // passes.
    if (value > (maximum - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Appends the file's bytes to text, so the caller passes an empty string. Returns true only after
// reading to end of file and false when the file cannot be opened or a read fails; the descriptor
// is closed in both cases.
bool read_whole_file(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      ::close(fd);
      return got == 0;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

MqttConnectionProperties parse_properties(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline and is still parsed.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = trim(line);
    // Only a '#' as the first non-blank character marks a comment. A '#' after a value stays part
    // of the value, so "port=1884 # comment" fails to parse.
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // Splits at the first '=', so "host=a=b" gives host "a=b". Keys are case-sensitive, and a
    // repeated key replaces its earlier value.
    values[std::string(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
  }
  MqttConnectionProperties properties;
  if (const auto host = values.find("host"); host != values.end()) {
    properties.host = host->second;
  }
  if (const auto port = values.find("port"); port != values.end()) {
    // An unparsable or out-of-range port falls back to 1883 even though the entry is present; zero
    // is accepted.
    properties.port = static_cast<std::uint16_t>(
        parse_unsigned(port->second, std::numeric_limits<std::uint16_t>::max()).value_or(1883));
  }
  if (const auto keepalive = values.find("keepalive"); keepalive != values.end()) {
    properties.keepalive =
        parse_unsigned(keepalive->second, std::numeric_limits<std::uint64_t>::max()).value_or(60);
  }
  return properties;
}

MqttConnectionProperties MqttConnectionProperties::load() {
  std::string text;
  if (!read_whole_file(system_path(SETTINGS_FILE), text) || !utf8::is_valid(text)) {
    logging::logger(LOG_TARGET)->error("Error loading config file. Using default values.");
    return MqttConnectionProperties{};
  }
  return parse_properties(text);
}

}  // namespace kxltbox::connection::mqtt_connection_properties
