// The clean-up's readers of the available, selected and recent device records and of the system
// information, and the recent-list merge over what they return.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "kx/kxcleanup/clean_up.hpp"
#include "kx/gateway/serial_number.hpp"

KX_FUZZ_TARGET(cleanup_records) {
  namespace cleanup = kx::gateway::cleanup;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(cleanup::serial_of_entry(text));
  static_cast<void>(kx::gateway::is_safe_serial_number(text));
  const auto payload = nlohmann::json::parse(text, nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  auto present = cleanup::running_devices(payload);
  const auto selected = cleanup::selected_devices(payload);
  present.insert(selected.begin(), selected.end());
  std::vector<std::string> recent;
  try {
    cleanup::append_recent_devices(payload, recent);
  } catch (const std::exception&) {
  }
  const auto merged = cleanup::merge_recent_devices(recent, present);
  if (merged.size() > kx::gateway::CleanUp::MAX_RECENT_DEVICES) {
    __builtin_trap();
  }
  try {
    static_cast<void>(cleanup::read_serial_number(payload));
  } catch (const std::exception&) {
  }
  return 0;
}
