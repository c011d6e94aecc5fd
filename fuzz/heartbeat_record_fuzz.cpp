// The watchdog's reading of heartbeat records: any JSON payload is taken or refused, never a
// crash, and a record taken gives its two times as 64-bit integers.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/kxwatchdog/watchdog.hpp"

KX_FUZZ_TARGET(heartbeat_record) {
  const nlohmann::json payload = nlohmann::json::parse(data, data + size, nullptr, false);
  if (payload.is_discarded() || !kx::gateway::is_heartbeat_record(payload)) {
    return 0;
  }
  const auto interval = payload["interval"].get<std::int64_t>();
  const auto last_seen = payload["last_seen"].get<std::int64_t>();
  const nlohmann::json written = {{"interval", interval}, {"last_seen", last_seen}};
  kx::fuzz::check(kx::gateway::is_heartbeat_record(written) &&
                      written["interval"] == payload["interval"] &&
                      written["last_seen"] == payload["last_seen"],
                  "heartbeat record reads back");
  return 0;
}
