#pragma once

#include <stdexcept>

namespace kx::device::shaker {

/// The shaker is gone or silent: a read or write of its line failed or timed out.
class DeviceConnectionClosed : public std::runtime_error {
 public:
  /// "device disconnected or couldn't be opened".
  DeviceConnectionClosed();
  ~DeviceConnectionClosed() override;
};

}  // namespace kx::device::shaker
