/*
 * Converts settings texts in both directions. It parses and formats UTC timestamps, checks a
 * host[:port] cloud environment, takes the first address from a bridge configuration, rewrites one
 * user's password lines, escapes text for an extended regular expression and splits a JSON
 * settings document into its parts. The functions are independent of each other and keep no state
 * except one constant key string.
 */
#include "kx/kxsettingsmanager/settings_texts.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "kx/gateway/utils/json.hpp"

namespace kx::gateway::settings {

namespace {

// 253 characters is the longest host accepted; the tests show 253 letters plus ":1" passing and
// 254 letters failing.
constexpr std::size_t MAX_HOST_LENGTH = 253;
constexpr unsigned long MAX_PORT = 65535;
// Bounding the port text to five digits keeps stoul far from overflow; "00000" passes this length
// check but converts to 0 and fails the range check.
constexpr std::size_t MAX_PORT_DIGITS = 5;

bool is_host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

}  // namespace

std::optional<std::time_t> parse_datetime(const std::string& text) {
  std::tm broken_down{};
  // Only a null result counts as failure, so text after the seconds, such as a fraction or a "Z",
  // is accepted and ignored.
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &broken_down);
  if (end == nullptr) {
    return std::nullopt;
  }
  // timegm reads the broken-down fields as UTC, so the local time zone plays no part.
  const std::time_t seconds = ::timegm(&broken_down);
  if (seconds == static_cast<std::time_t>(-1)) {
    return std::nullopt;
  }
  return seconds;
}

std::string format_datetime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
  // For times before the epoch duration_cast truncates toward zero, so this remainder can be
  // negative.
  auto micros = since_epoch - duration_cast<microseconds>(seconds);
  // Example: -0.5 s gives seconds 0 and micros -500000; the borrow makes them -1 and 500000, which
  // prints as 1969-12-31T23:59:59.500000Z.
  if (micros.count() < 0) {
    seconds -= std::chrono::seconds(1);
    micros += std::chrono::seconds(1);
  }
  const std::time_t calendar = static_cast<std::time_t>(seconds.count());
  std::tm broken_down{};
  ::gmtime_r(&calendar, &broken_down);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &broken_down);
  std::string result(text, length);
  // The fraction appears only when nonzero: a whole second ends in ":09Z", and 5 µs gives
  // ".000005Z".
  if (micros.count() != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros.count()));
    result += text;
  }
  return result + "Z";
}

bool is_valid_cloud_environment(const std::string& text) {
  const auto colon = text.find(':');
  // Without a colon, substr with npos takes the whole text as the host.
  const std::string host = text.substr(0, colon);
  // Only letters, digits, dots and hyphens are allowed, which refuses spaces, ';', '#' and line
  // breaks.
  if (host.empty() || host.size() > MAX_HOST_LENGTH || !std::all_of(host.begin(), host.end(), is_host_character)) {
    return false;
  }
  if (colon == std::string::npos) {
    return true;
  }
  // A second colon lands in the port text and fails the digit check, as "host:1:2" does.
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > MAX_PORT_DIGITS ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long number = std::stoul(port);
  // Port 0 and anything above 65535 (e.g. "65536") are refused.
  return number >= 1 && number <= MAX_PORT;
}

std::string environment_from_bridge_configuration(const std::string& text) {
  // The first "address " followed by at least one character that is no white space, as the
  // regular expression "address (\S+)" finds it, without the regex engine's recursion per character.
  static const std::string KEY = "address ";
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Searching again from at + 1 passes over an "address " followed only by spaces and takes the
  // next occurrence instead.
  for (std::size_t at = text.find(KEY); at != std::string::npos; at = text.find(KEY, at + 1)) {
    const std::size_t begin = at + KEY.size();
    std::size_t end = begin;
    while (end < text.size() && !is_space(text[end])) {
      ++end;
    }
    // end equals begin when white space or the end of the text follows the key directly.
    if (end > begin) {
      return text.substr(begin, end - begin);
    }
  }
  return "";
}

// Every line that starts with "user:" becomes "user:hash" and all other lines are copied
// unchanged; empty text skips the loop and returns empty.
std::string replace_password_line(const std::string& text, const std::string& user, const std::string& hash) {
  const std::string prefix = user + ":";
  std::string result;
  result.reserve(text.size() + hash.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) {
      end = text.size();
    }
    // The prefix must match at the very start of the line, so "xkx_user:" does not match the user
    // "kx_user".
    if (text.compare(start, prefix.size(), prefix) == 0) {
      result += prefix + hash;
    } else {
      result.append(text, start, end - start);
    }
    // A newline is added back only where one was read, so a final line keeps or lacks its newline
    // as in the input.
    if (!last) {
      result += '\n';
    }
    // After a final '\n', start equals the size and the loop ends without adding an empty line.
    start = end + 1;
  }
  return result;
}

std::string escape_extended_regex(const std::string& text) {
  std::string result;
  for (const char c : text) {
    // Each of these characters gets a preceding backslash, e.g. "a.b" becomes "a\.b".
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      result += '\\';
    }
    result += c;
  }
  return result;
}

StickSettings stick_settings_from_text(const std::string& text) {
  const auto document = kx::utils::json::parse(text);
  StickSettings parts;
  // Anything but an object yields the default-constructed parts.
  if (!document.is_object()) {
    return parts;
  }
  const auto cloud = document.find("cloud");
  // Each member is taken only when present; absent parts keep their defaults.
  if (cloud != document.end() && cloud->is_object() && cloud->contains("environment")) {
    parts.environment = cloud->at("environment").get<std::string>();
  }
  if (document.contains("network")) {
    // The network member is copied whatever its JSON type.
    parts.ethernet = document.at("network");
  }
  const auto wlan = document.find("wlan");
  if (wlan != document.end() && wlan->is_object()) {
    if (wlan->contains("network")) {
      parts.wlan_network = wlan->at("network");
    }
    if (wlan->contains("access")) {
      parts.wlan_access = wlan->at("access");
    }
  }
  return parts;
}

}  // namespace kx::gateway::settings
