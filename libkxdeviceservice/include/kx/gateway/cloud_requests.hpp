#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kx/information_model/pattern/system.hpp"

namespace kx::gateway {

/// A device-information change request: the id to answer under and the new device name.
struct DeviceNameChange {
  std::string command_id;
  std::string device_name;
};

/// Reads "commandId" and "deviceInformation"."generalInfo"."deviceName". Throws the JSON library's
/// exceptions for missing keys and other types, std::invalid_argument "invalid command id '<id>'"
/// for an id that cannot be a topic level (empty, "/", "+", "#" or NUL).
DeviceNameChange parse_device_information_change(const nlohmann::json& request);

/// "transferRate" as whole seconds: numbers truncated towards zero, booleans 0 and 1. Throws the
/// JSON library's exceptions for a missing key or another kind and std::out_of_range "transfer rate
/// out of range" for a number outside the signed 32-bit range.
std::int32_t parse_transfer_rate(const nlohmann::json& configuration);

/// One element of a cloud write request on the variables below item; never throws. rename is
/// called with the new text when the variable written is the Name of one of the System's devices.
/// diagnostic receives the debug text of a refused element. The caller holds the tree lock
/// exclusively.
nlohmann::json write_uvo_variable(information_model::pattern::System& system, information_model::Item& item,
                                  const nlohmann::json& element,
                                  const std::function<void(const std::string&)>& rename, std::string& diagnostic);

}  // namespace kx::gateway
