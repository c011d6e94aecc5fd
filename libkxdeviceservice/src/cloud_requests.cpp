/*
 * Turns cloud request documents into typed values: a device-name change request becomes its
 * command id and device name, and a remote configuration becomes its transfer rate. Members that
 * are missing raise through json::at. The command id is checked so that it fits in one MQTT topic
 * level, and the rate is checked against the 32-bit signed range before it is converted.
 */
#include "kx/gateway/cloud_requests.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kx::gateway {

namespace {

// A command id becomes a topic level: it must be one.
void check_command_id(const std::string& id) {
  // An empty id is refused because it would leave an empty topic level.
  bool valid = !id.empty();
  for (const char c : id) {
    // '/' separates topic levels, while '+' and '#' are MQTT wildcards; NUL is not allowed in
    // topic names.
    if (c == '/' || c == '+' || c == '#' || c == '\0') {
      valid = false;
    }
  }
  if (!valid) {
    throw std::invalid_argument("invalid command id '" + id + "'");
  }
}

// The JSON library's number conversion to a 32-bit signed integer, refusing values it cannot hold.
std::int32_t rate_of(const nlohmann::json& value) {
  // Floats are truncated toward zero, so 12.9 gives 12 and -0.5 gives 0. NaN fails both
  // comparisons and throws.
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
          truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::max()))) {
      throw std::out_of_range("transfer rate out of range");
    }
    return static_cast<std::int32_t>(truncated);
  }
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      throw std::out_of_range("transfer rate out of range");
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
      throw std::out_of_range("transfer rate out of range");
    }
  }
  // A value that is not a number, such as a string, reaches get<std::int32_t>, which throws the
  // library's type_error.
  return value.get<std::int32_t>();
}

}  // namespace

DeviceNameChange parse_device_information_change(const nlohmann::json& request) {
  DeviceNameChange change;
  change.command_id = request.at("commandId").get<std::string>();
  change.device_name = request.at("deviceInformation").at("generalInfo").at("deviceName").get<std::string>();
  // The check runs after both reads, so a missing member is reported before a bad id.
  check_command_id(change.command_id);
  return change;
}

std::int32_t parse_transfer_rate(const nlohmann::json& configuration) { return rate_of(configuration.at("transferRate")); }

}  // namespace kx::gateway
