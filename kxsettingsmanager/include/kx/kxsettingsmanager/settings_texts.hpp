#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace kx::gateway {

/// The parts of a settings file on a USB stick.
struct StickSettings {
  std::optional<nlohmann::json> ethernet;
  std::optional<nlohmann::json> wlan_network;
  std::optional<nlohmann::json> wlan_access;
  std::optional<std::string> environment;
};

}  // namespace kx::gateway

namespace kx::gateway::settings {

/// Reads "<year>-<month>-<day>T<hours>:<minutes>:<seconds>" at the start of the text as UTC;
/// whatever follows the seconds (a fraction, a zone designation) is ignored. Empty when the text
/// does not start that way.
std::optional<std::time_t> parse_datetime(const std::string& text);

/// "YYYY-MM-DDThh:mm:ss", then "." and six digits of microseconds when they are not zero, then "Z".
std::string format_datetime(std::chrono::system_clock::time_point time);

/// True for "host" or "host:port": 1 to 253 letters, digits, "." and "-", and a decimal port from
/// 1 to 65535.
bool is_valid_cloud_environment(const std::string& text);

/// The first capture of "address (\S+)" in the bridge configuration text, or "".
std::string environment_from_bridge_configuration(const std::string& text);

/// The password-file text with every line that starts with user + ":" replaced by user, ":" and
/// the hash; other lines stay as they are, and no line is added.
std::string replace_password_line(const std::string& text, const std::string& user, const std::string& hash);

/// The text as an extended regular expression that matches exactly that text.
std::string escape_extended_regex(const std::string& text);

/// The parts of a stick's settings file; throws nlohmann::json::exception for a text that is no
/// JSON or an environment that is no text.
StickSettings stick_settings_from_text(const std::string& text);

}  // namespace kx::gateway::settings
