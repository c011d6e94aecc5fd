/*
 * Maps STATUS values to and from their names by position in a single table, so the table order
 * must match the enum's numeric values. Unknown text maps to STATUS::error, and an out-of-range
 * value gives the text "error".
 */
#include "kx/gateway/status.hpp"

#include <array>

namespace kx::gateway {

namespace {

constexpr std::array<const char*, 15> STATUS_TEXTS = {
    "ready",
    "device_connected",
    "device_disconnected",
    "device_updated",
    "usb_stick_attached",
    "usb_stick_detached",
    "software_update_found",
    "software_update_in_progress",
    "led_test",
    "cloud_transmission_success",
    "cloud_transmission_failure",
    "cloud_not_associated",
    "cloud_connection_check_successful",
    "error",
    "critical",
};

}  // namespace

STATUS str_to_status(const std::string& text) {
  for (std::size_t value = 0; value < STATUS_TEXTS.size(); ++value) {
    if (text == STATUS_TEXTS[value]) {
      return static_cast<STATUS>(value);
    }
  }
  return STATUS::error;
}

std::string status_to_str(STATUS value) {
  // A value cast from 15 or from a negative number falls outside the 15 entries and becomes
  // "error".
  const auto index = static_cast<std::int32_t>(value);
  if (index < 0 || index >= static_cast<std::int32_t>(STATUS_TEXTS.size())) {
    return "error";
  }
  return STATUS_TEXTS[index];
}

}  // namespace kx::gateway
