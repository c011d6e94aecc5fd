// The persisted retained topics as the bridge configurator reads them, and the environment rule.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kxbridgeconfigurator/bridge_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kxbridgeconfigurator::parse_persisted_inputs(text);
  (void)kxbridgeconfigurator::is_valid_cloud_environment(text);
  return 0;
}
