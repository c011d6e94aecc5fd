#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kxltbox::connection::mqtt_connection_properties {

/// The broker settings file, resolved under $KX_ROOT.
inline constexpr std::string_view SETTINGS_FILE = "/etc/korvalune/gateway/mqtt.conf";
/// Target of this module's log events.
inline constexpr std::string_view LOG_TARGET = "kxltbox::connection::mqtt_connection_properties";

/// The broker settings of a connection.
struct MqttConnectionProperties {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1883;
  std::uint64_t keepalive = 60;  // seconds; 0 switches keep-alive pings off

  /// Reads the settings file. When it cannot be read or is not UTF-8, logs "Error loading config
  /// file. Using default values." at error level and returns the defaults.
  static MqttConnectionProperties load();
};

/// Reads settings from the text of a settings file: "key = value" lines, blank and "#" lines
/// skipped, the later of two equal keys counts; a missing or unreadable value keeps its default.
MqttConnectionProperties parse_properties(std::string_view text);

}  // namespace kxltbox::connection::mqtt_connection_properties
