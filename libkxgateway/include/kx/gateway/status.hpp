#pragma once

#include <cstdint>
#include <string>

namespace kx::gateway {

/// Box status: the named states of the appliance shown by the status LEDs. The enumerators are
/// named like their wire texts.
enum class STATUS : std::int32_t {
  ready = 0,
  device_connected = 1,
  device_disconnected = 2,
  device_updated = 3,
  usb_stick_attached = 4,
  usb_stick_detached = 5,
  software_update_found = 6,
  software_update_in_progress = 7,
  led_test = 8,
  cloud_transmission_success = 9,
  cloud_transmission_failure = 10,
  cloud_not_associated = 11,
  cloud_connection_check_successful = 12,
  error = 13,
  critical = 14,
};

/// The state whose text equals the given one exactly; STATUS::error for any other text.
STATUS str_to_status(const std::string& text);
/// The wire text of the state; "error" for a value outside the enumeration.
std::string status_to_str(STATUS value);
/// Publishes {"status": text} (not retained) on TOPIC_SYSTEM_STATUS through the process
/// connection, creating it with an empty id when none exists; returns the publish result.
bool update_status(STATUS value);

}  // namespace kx::gateway
