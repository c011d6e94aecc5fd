// The settings manager's network readers: records from MQTT or a stick written as ".network"
// files, and ".network" files read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxsettingsmanager/network_configuration.hpp"

KX_FUZZ_TARGET(network_settings) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(kx::gateway::parse_key_value_file(text));
  kx::gateway::NetworkConfiguration configuration("t", "eth0", "/nonexistent/50-eth0.network");
  static_cast<void>(configuration.record_from_text(text));
  static_cast<void>(kx::gateway::prefix_from_netmask(text));

  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded()) {
    return 0;
  }
  configuration.set_from_json(record);
  if (!configuration.is_complete()) {
    return 0;
  }
  const std::string file = configuration.render();
  std::size_t lines = 0;
  for (const char c : file) {
    lines += c == '\n';
  }
  if (lines != 16 && lines != 18) {
    __builtin_trap();  // no record text adds or removes a line
  }
  if (configuration.record_from_text(file).is_null()) {
    __builtin_trap();  // what is written reads back
  }
  return 0;
}
