// Update manifests (sha256sum check files) into the updater's manifest reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "update_tools.hpp"

KX_FUZZ_TARGET(update_manifest) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = kx::gateway::update_tools::parse_manifest(text);
  if (manifest) {
    for (const auto& entry : *manifest) {
      // Every accepted entry needs a 64-character digest and a relative name that is neither ".."
      // nor begins with "../".
      if (entry.digest.size() != 64 || entry.name.empty() || entry.name[0] == '/' || entry.name == ".." ||
          entry.name.rfind("../", 0) == 0) {
        // Stops the process, so the fuzzer keeps this input.
        __builtin_trap();
      }
    }
  }
  return 0;
}
