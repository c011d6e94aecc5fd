#pragma once

#include <filesystem>
#include <string>

namespace kx::gateway {

/// A USB stick's block device coming or going, as reported by the USB monitor.
struct USBEvent {
  enum Type : int { ATTACHED = 0, DETACHED = 1 };

  /// ATTACHED for a udev "add" or a device found by the initial scan, DETACHED for "remove".
  int type = ATTACHED;
  /// "/dev/" followed by the block device name, for example /dev/sda1.
  std::filesystem::path device;
  /// USB port path of the stick, for example 1-1.2.
  std::string port;
};

}  // namespace kx::gateway
