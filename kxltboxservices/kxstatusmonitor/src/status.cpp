/*
 * Maps status records from the status topic to Status values. Each Status value is an index into a
 * table of wire names kept in enum order, so status_name and from_value are inverse lookups over
 * the same table. parse_status_message accepts either an object with exactly one top-level status
 * key or an array with one element. It hands that one value to from_value, which checks its type
 * and name.
 */
#include "kxstatusmonitor/status.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kxltbox/json_keys.hpp"

namespace kxstatusmonitor {

namespace {

// The order must match the Status enumerators, because a name's index is cast straight to Status:
// "error" at index 13 yields Status::error.
constexpr std::array<std::string_view, 15> NAMES = {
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

kxltbox::Result<Status> from_value(const nlohmann::json& value) {
  if (!value.is_string()) {
    return kxltbox::Error("invalid type: " + std::string(value.type_name()) +
                          ", expected a status name");
  }
  const auto& name = value.get_ref<const std::string&>();
  // A linear, case-sensitive comparison, so "READY" is refused as unknown.
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == name) {
      return static_cast<Status>(i);
    }
  }
  return kxltbox::Error("unknown status `" + name + "`");
}

}  // namespace

std::string_view status_name(Status status) {
  const auto index = static_cast<std::size_t>(status);
  // A value outside the table yields an empty view instead of an index past the end.
  return index < NAMES.size() ? NAMES[index] : std::string_view();
}

kxltbox::Result<Status> parse_status_message(std::string_view payload) {
  // nlohmann keeps the last of repeated keys: count the top-level "status" keys in a pass of their
  // own, then parse (malformed text is the parse's to report).
  const std::vector<std::string> keys = kxltbox::top_level_keys(payload);
  const auto status_keys = std::count(keys.begin(), keys.end(), "status");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(payload.begin(), payload.end());
  } catch (const nlohmann::json::exception& error) {
    return kxltbox::Error(error.what());
  }
  // Nested status keys were not counted, so {"x":{"status":"ready"}} reaches this check with a
  // count of zero.
  if (json.is_object()) {
    if (status_keys == 0) {
      return kxltbox::Error("missing field `status`");
    }
    if (status_keys > 1) {
      return kxltbox::Error("duplicate field `status`");
    }
    return from_value(json.at("status"));
  }
  if (json.is_array()) {
    // Both [] and ["ready","error"] are refused by their length, before any element is looked at.
    if (json.size() != 1) {
      return kxltbox::Error("invalid length " + std::to_string(json.size()) +
                            ", expected an array of one status name");
    }
    return from_value(json.front());
  }
  // Scalars end up here, such as a bare "ready" string or a number.
  return kxltbox::Error("invalid type: " + std::string(json.type_name()) +
                        ", expected a status record");
}

}  // namespace kxstatusmonitor
