// The persisted retained topics as the bridge configurator reads them, and the environment rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"

#include "kxbridgeconfigurator/bridge_config.hpp"

KX_FUZZ_TARGET(bridge_persistence) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& device : kxbridgeconfigurator::parse_persisted_inputs(text).devices) {
    kx::fuzz::check(kxbridgeconfigurator::is_device_serial_number(device), "only device serial numbers are read");
  }
  (void)kxbridgeconfigurator::is_valid_cloud_environment(text);
  return 0;
}
