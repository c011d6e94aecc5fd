#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// One process command {"command": verb, "parameter": {...}} as the device service reads it.
struct DeviceCommand {
  enum class Verb { START, SHUTDOWN, SET_NICKNAME, OTHER };
  Verb verb = Verb::OTHER;
  std::uint16_t opc_port = 0;   ///< "start" only
  std::uint16_t rest_port = 0;  ///< "start" only
  std::string nickname;         ///< "set_nickname" only
};

/// Reads a command payload. Throws a std::exception for a payload that is not an object, lacks
/// "command" or a parameter the verb needs, has a wrong JSON type, or a port that is neither an
/// integer nor a finite number truncating into 0 to 65535 ("invalid port value").
/// Parameters of other verbs are not read.
DeviceCommand parse_device_command(const nlohmann::json& payload);

}  // namespace kx::gateway
