#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// One process command {"command": verb, "parameter": {...}} on a device program's command
/// topic, as its senders write it and the device service reads it.
struct DeviceCommand {
  enum class Verb { START, SHUTDOWN, SET_NICKNAME, OTHER };
  Verb verb = Verb::OTHER;
  std::uint16_t opc_port = 0;   ///< "start" only
  std::uint16_t rest_port = 0;  ///< "start" only
  std::string nickname;         ///< "set_nickname" only

  static DeviceCommand start(std::uint16_t opc_port, std::uint16_t rest_port);
  static DeviceCommand shutdown();
  static DeviceCommand set_nickname(std::string nickname);

  /// The payload: {"command":"start","parameter":{"opc_port":…,"rest_port":…}},
  /// {"command":"shutdown"} or {"command":"set_nickname","parameter":{"nickname":…}}.
  /// Throws std::logic_error for Verb::OTHER.
  nlohmann::json to_json() const;
};

/// Reads a command payload. Throws a std::exception for a payload that is not an object, lacks
/// "command" or a parameter the verb needs, has a wrong JSON type, or a port that is neither an
/// integer nor a finite number truncating into 0 to 65535 ("invalid port value").
/// Parameters of other verbs are not read.
DeviceCommand parse_device_command(const nlohmann::json& payload);

}  // namespace kx::gateway
