#pragma once

#include <cstdint>
#include <string>

namespace kx::gateway {

/// The broker settings file (mqtt.conf): INI lines "host", "port" and "keepalive".
struct MqttSettings {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t keepalive = 0;
};

/// Reads the settings file; the port is 1 to 5 decimal digits up to 65535. Throws
/// ConfigurationException "could not parse mqtt config file '<path>'" for anything else.
MqttSettings read_mqtt_settings(const std::string& path);

}  // namespace kx::gateway
