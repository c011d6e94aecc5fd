#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::freezer {

/// The device is gone or its port cannot be used (port not openable, write failed, end of
/// file, broken Modbus connection, no protocol found). Catch it before DeviceConnectionError
/// where the two must be told apart.
class DeviceConnectionClosed : public std::runtime_error {
 public:
  explicit DeviceConnectionClosed(const std::string& what) : std::runtime_error(what) {}
};

/// One exchange failed (no answer in time, wrong checksum, malformed or unexpected reply);
/// the device may answer the next one.
class DeviceConnectionError : public std::runtime_error {
 public:
  explicit DeviceConnectionError(const std::string& what) : std::runtime_error(what) {}
};

/// A reply arrived whole and answered the request, but a field of it does not convert: that
/// value is unknown, the link is fine.
class DeviceValueError : public DeviceConnectionError {
 public:
  explicit DeviceValueError(const std::string& what) : DeviceConnectionError(what) {}
};

}  // namespace kx::device::freezer
