#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxltbox/fatal_error.hpp"

/// Generation of the broker bridge configuration from templates and the gateway's data.
namespace kxbridgeconfigurator {

inline constexpr std::string_view PERSISTENCE_FILE = "/data/persistence_data.json";
inline constexpr std::string_view CLOUD_ENVIRONMENT_FILE = "/data/cloud_environment";
inline constexpr std::string_view TEMPLATE_DIRECTORY = "/etc/mosquitto/mosquitto-bridge.conf";
inline constexpr std::string_view VERSION_FILE = "/version";
inline constexpr std::string_view BRIDGE_DIRECTORY = "/run/mosquitto";
inline constexpr std::string_view BRIDGE_FILE = "/run/mosquitto/mosquitto-bridge.conf";
inline constexpr std::string_view BRIDGE_UNIT = "mosquitto-bridge.service";

struct CommandLineOptions {
  bool restart_bridge = false;
  std::optional<std::string> registration_state;
  std::optional<std::vector<std::string>> connected_devices;
};

/// Registration state and recent devices as the persistence file holds them.
struct PersistedInputs {
  bool registered = false;
  std::vector<std::string> devices;  // only texts that pass is_device_serial_number
};

/// Decodes the persistence file's text; anything unusable gives not registered and no devices.
PersistedInputs parse_persisted_inputs(std::string_view text);

/// Exactly 12 ASCII capitals or digits.
bool is_device_serial_number(std::string_view serial);

/// host[:port] as the settings manager accepts it (a port of 1 to 65535).
bool is_valid_cloud_environment(std::string_view text);

/// The first line of path (without "\n" and a "\r" before it); FatalError when the file is
/// empty or cannot be read as UTF-8.
std::string read_first_line(const std::string& path);

/// Every occurrence of placeholder in text replaced by value.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value);

/// The whole run; throws FatalError on any failure.
void generate_bridge_config(const CommandLineOptions& options);

}  // namespace kxbridgeconfigurator
