// The bridge status monitor's journal line classifier.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

#include "kxcloudstatusmonitor/monitor.hpp"

KX_FUZZ_TARGET(bridge_monitor_line) {
  const std::string line = kx::fuzz::text_of(data, size);
  // A line is judged by what it contains: framing text around it keeps a CONNACK a CONNACK.
  if (kxcloudstatusmonitor::classify_line(line) == std::optional<bool>(true)) {
    kx::fuzz::check(kxcloudstatusmonitor::classify_line("[1] " + line + " end") == std::optional<bool>(true),
                    "a CONNACK line inside a longer one");
  }
  return 0;
}
