// The settings manager's WLAN readers: supplicant files and access records written back as files.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxsettingsmanager/wlan_access_configuration.hpp"

KX_FUZZ_TARGET(wlan_access) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kx::gateway::WLANAccessConfiguration configuration("/dev/null");
  configuration.load_from_text(text);
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (!record.is_discarded()) {
    configuration = kx::gateway::WLANAccessConfiguration("/dev/null");
    configuration.set_from_json(record);
    std::size_t lines = 0;
    for (const char c : configuration.render()) {
      lines += c == '\n' || c == '\r' || c == '\0';
    }
    if (lines != 8) {
      __builtin_trap();  // no record text adds a line to the file
    }
  }
  return 0;
}
