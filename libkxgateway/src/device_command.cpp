/*
 * Builds, serializes and parses the JSON form of device commands: start with OPC and REST ports,
 * shutdown, and set_nickname. to_json writes the same "command" and "parameter" keys that
 * parse_device_command reads.
 */
#include "kx/gateway/device_command.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/utils/numbers.hpp"

namespace kx::gateway {

namespace {

// Accepts any JSON number. Unsigned and non-negative signed values go through to_port. Floats are
// truncated toward zero and must lie in 0..65535, so 8080.9 gives 8080. Anything else throws
// invalid_argument.
std::uint16_t read_port(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return to_port(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (number < 0) {
      throw std::out_of_range("invalid port value");
    }
    return to_port(static_cast<std::uint64_t>(number));
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    if (!std::isfinite(number) || number < 0.0 || number > 65535.0) {
      throw std::out_of_range("invalid port value");
    }
    return static_cast<std::uint16_t>(number);
  }
  throw std::invalid_argument("invalid port value");
}

}  // namespace

DeviceCommand DeviceCommand::start(std::uint16_t opc_port, std::uint16_t rest_port) {
  DeviceCommand command;
  command.verb = Verb::START;
  command.opc_port = opc_port;
  command.rest_port = rest_port;
  return command;
}

DeviceCommand DeviceCommand::shutdown() {
  DeviceCommand command;
  command.verb = Verb::SHUTDOWN;
  return command;
}

DeviceCommand DeviceCommand::set_nickname(std::string nickname) {
  DeviceCommand command;
  command.verb = Verb::SET_NICKNAME;
  command.nickname = std::move(nickname);
  return command;
}

nlohmann::json DeviceCommand::to_json() const {
  switch (verb) {
    case Verb::START:
      // Ports are written as JSON numbers, which read_port accepts back.
      return {{"command", "start"}, {"parameter", {{"opc_port", opc_port}, {"rest_port", rest_port}}}};
    case Verb::SHUTDOWN:
      return {{"command", "shutdown"}};
    case Verb::SET_NICKNAME:
      return {{"command", "set_nickname"}, {"parameter", {{"nickname", nickname}}}};
    case Verb::OTHER:
      break;
  }
  // Reached only for Verb::OTHER, which has no JSON form.
  throw std::logic_error("no device command to write");
}

// Missing keys make at() throw, and a non-string value makes get throw. An unrecognised command
// name returns a command with none of its fields set here.
DeviceCommand parse_device_command(const nlohmann::json& payload) {
  DeviceCommand command;
  const std::string verb = payload.at("command").get<std::string>();
  if (verb == "start") {
    const nlohmann::json& parameter = payload.at("parameter");
    command.opc_port = read_port(parameter.at("opc_port"));
    command.rest_port = read_port(parameter.at("rest_port"));
    command.verb = DeviceCommand::Verb::START;
  } else if (verb == "shutdown") {
    command.verb = DeviceCommand::Verb::SHUTDOWN;
  } else if (verb == "set_nickname") {
    command.nickname = payload.at("parameter").at("nickname").get<std::string>();
    command.verb = DeviceCommand::Verb::SET_NICKNAME;
  }
  return command;
}

}  // namespace kx::gateway
