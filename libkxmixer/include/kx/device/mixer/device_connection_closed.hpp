#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::mixer {

// The mixer is lost or unusable: not found, not openable, not claimable, or gone during a read.
class DeviceConnectionClosed : public std::runtime_error {
public:
  static constexpr const char* TEXT = "device disconnected or couldn't be claimed";
  DeviceConnectionClosed() : std::runtime_error(TEXT) {}
  explicit DeviceConnectionClosed(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace kx::device::mixer
