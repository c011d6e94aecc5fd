#pragma once

#include <cstdint>
#include <string_view>

#include "kxltbox/result.hpp"

namespace kxstatusmonitor {

/// The box states, named and ordered like their wire texts.
enum class Status : std::uint8_t {
  ready = 0,
  device_connected,
  device_disconnected,
  device_updated,
  usb_stick_attached,
  usb_stick_detached,
  software_update_found,
  software_update_in_progress,
  led_test,
  cloud_transmission_success,
  cloud_transmission_failure,
  cloud_not_associated,
  cloud_connection_check_successful,
  error,
  critical,
};

/// The wire text of a state ("ready", …).
std::string_view status_name(Status status);

/// Reads a status record: {"status": name} (other members ignored) or ["name"]. Fails with a
/// description for a payload that is no JSON, a missing or repeated "status", a value that is no
/// text, or a name that is none of the fifteen (compared exactly).
kxltbox::Result<Status> parse_status_message(std::string_view payload);

}  // namespace kxstatusmonitor
