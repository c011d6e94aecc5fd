// Payloads of the box-status topic into the LED controller's status reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

#include "kxstatusmonitor/status.hpp"

KX_FUZZ_TARGET(status_message) {
  const auto status = kxstatusmonitor::parse_status_message(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (status.ok()) {
    // Both forms of the record read back as the same state.
    const std::string name(kxstatusmonitor::status_name(status.value()));
    for (const std::string& record : {"{\"status\":\"" + name + "\"}", "[\"" + name + "\"]"}) {
      const auto again = kxstatusmonitor::parse_status_message(record);
      kx::fuzz::check(again.ok() && again.value() == status.value(), "a state reads back");
    }
  }
  return 0;
}
