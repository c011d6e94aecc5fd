// The device service's reading of a process command: any JSON payload either gives a command or
// a std::exception, never a crash; a command that is read writes back to an equal command.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/device_command.hpp"

KX_FUZZ_TARGET(device_command) {
  using kx::gateway::DeviceCommand;
  const nlohmann::json payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  DeviceCommand command;
  try {
    command = kx::gateway::parse_device_command(payload);
  } catch (const std::exception&) {
    return 0;
  }
  if (command.verb == DeviceCommand::Verb::OTHER) {
    return 0;
  }
  const nlohmann::json written = command.to_json();
  const DeviceCommand again = kx::gateway::parse_device_command(written);
  kx::fuzz::check(again.verb == command.verb && again.opc_port == command.opc_port &&
                      again.rest_port == command.rest_port && again.nickname == command.nickname,
                  "written command reads back");
  return 0;
}
