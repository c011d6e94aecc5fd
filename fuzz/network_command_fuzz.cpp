// Commands of the network discovery: any payload either reads or raises std::invalid_argument,
// never a crash; what is read writes back to an equal command.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/kxdisnetwork/resource_entry.hpp"

KX_FUZZ_TARGET(network_command) {
  using namespace kx::gateway;
  nlohmann::json payload;
  try {
    payload = kx::utils::json::parse(kx::fuzz::text_of(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;  // the connection drops what does not parse
  }
  try {
    const NetworkCommand command = read_network_command(payload);
    kx::fuzz::check(command.parameter.is_array() && command.parameter.size() >= 2, "parameter kept");
    const NetworkCommand again =
        read_network_command(make_add_resource_command(command.host, command.port, command.serial_number));
    kx::fuzz::check(again.verb == RESOURCE_COMMAND_ADD && again.host == command.host && again.port == command.port &&
                        again.serial_number == command.serial_number,
                    "network command reads back");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
