#pragma once

// Resource lists, suspension notices and resource commands on ROOT/resources.
//
// A resource is the argument list of the device-service program that serves one device. Its
// strings reach that program only as argv entries, never through a shell.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

using Resource = std::vector<std::string>;

// ROOT/resources/<type>
std::string resource_list_topic(const std::string& type);
// ROOT/resources/<type>/suspended
std::string suspended_resource_topic(const std::string& type);

// A resource list: a JSON array of objects {"resource": [string, ...]}, other members of an
// element ignored. Throws std::invalid_argument for any other shape, for a resource without
// strings and for a string that holds NUL. A resource listed twice counts once (first place).
std::vector<Resource> parse_resource_list(const nlohmann::json& payload);
nlohmann::json make_resource_list(const std::vector<Resource>& resources);

// A suspension notice: {"resource": [string, ...]}. Same checks as one list element.
Resource parse_suspended_resource(const nlohmann::json& payload);
nlohmann::json make_suspended_resource(const Resource& resource);

// Resource commands on ROOT/resources/cmd: {"command": verb, "parameter": ...}.
inline constexpr const char* RESOURCE_COMMAND_ADD = "add_resource";
inline constexpr const char* RESOURCE_COMMAND_REMOVE = "remove_resource";
inline constexpr const char* RESOURCE_COMMAND_DESELECT = "deselect_resource";

// "add_resource": [address, port] or [address, port, serial number]; the serial number only
// when it is not empty.
nlohmann::json make_add_resource_command(const std::string& address, const std::string& port,
                                         const std::string& serial_number);
// "remove_resource": [address, port].
nlohmann::json make_remove_resource_command(const std::string& address, const std::string& port);
// "deselect_resource": a copy of a selection entry's "resource", whatever its JSON type.
nlohmann::json make_deselect_resource_command(const nlohmann::json& resource);

struct ResourceCommand {
  std::string command;
  std::string host;  // "parameter" element 0
  std::string port;  // "parameter" element 1
  std::string serial_number;  // "parameter" element 2 when present
};

// Reads host and port (strings in elements 0 and 1 of "parameter") before the verb. Throws
// std::invalid_argument when the payload is no object, "command" is no string or "parameter"
// does not hold two strings there.
ResourceCommand parse_resource_command(const nlohmann::json& payload);

}  // namespace kx::gateway
