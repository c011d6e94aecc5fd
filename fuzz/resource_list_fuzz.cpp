// Resource lists, suspension notices and resource commands: any JSON payload either reads or
// raises std::invalid_argument, never a crash; what is read writes back to an equal value.

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/resources.hpp"

KX_FUZZ_TARGET(resource_list) {
  using namespace kx::gateway;
  const nlohmann::json payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  try {
    const auto resources = parse_resource_list(payload);
    kx::fuzz::check(parse_resource_list(make_resource_list(resources)) == resources,
                    "resource list reads back");
  } catch (const std::invalid_argument&) {
  }
  try {
    const auto resource = parse_suspended_resource(payload);
    kx::fuzz::check(parse_suspended_resource(make_suspended_resource(resource)) == resource,
                    "suspension notice reads back");
  } catch (const std::invalid_argument&) {
  }
  try {
    const auto command = parse_resource_command(payload);
    const auto again = parse_resource_command(
        make_add_resource_command(command.host, command.port, command.serial_number));
    kx::fuzz::check(again.host == command.host && again.port == command.port &&
                        again.serial_number == command.serial_number,
                    "resource command reads back");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
