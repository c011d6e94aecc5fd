#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway::messages::usb {

/// One attached USB stick.
struct usb_device {
  /// Block device node of the stick's file system, under /dev.
  std::filesystem::path device;
  /// Directory where that file system is mounted for the list's readers.
  std::filesystem::path mount_point;
  /// The USB port the stick is plugged into.
  std::string port;
};

/// The list as one JSON object: {device: {"path": mount point, "port": port}, …}; the empty list
/// gives {}. A later record with the same device text replaces the earlier one.
nlohmann::json devices_to_json(const std::vector<usb_device>& devices);

/// The list of such an object, in member-name order. Throws ConfigurationException when the value is
/// not an object or a member is not an object holding "port" and "path" as strings; never returns
/// part of a list.
std::vector<usb_device> json_to_devices(const nlohmann::json& payload);

}  // namespace kx::gateway::messages::usb
