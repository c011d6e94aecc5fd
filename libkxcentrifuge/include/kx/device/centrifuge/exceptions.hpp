#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::centrifuge {

/// Root of the centrifuge library's exceptions; never thrown itself.
class CentrifugeException : public std::runtime_error {
 public:
  explicit CentrifugeException(const std::string& text) : std::runtime_error(text) {}
  ~CentrifugeException() override = default;
};

/// The centrifuge cannot be opened or reached, or its line failed.
class DeviceConnectionClosed : public CentrifugeException {
 public:
  DeviceConnectionClosed() : CentrifugeException("device disconnected or couldn't be opened") {}
  explicit DeviceConnectionClosed(const std::string& text) : CentrifugeException(text) {}
  ~DeviceConnectionClosed() override = default;
};

/// A malformed reply, a reading without a valid reply, or a problem with the device's object pool.
class ProtocolErrorException : public CentrifugeException {
 public:
  explicit ProtocolErrorException(const std::string& text) : CentrifugeException(text) {}
  ~ProtocolErrorException() override = default;
};

/// A reply that came whole but does not hold the field read (it ends before it).
class FieldMissingException : public ProtocolErrorException {
 public:
  explicit FieldMissingException(const std::string& text) : ProtocolErrorException(text) {}
  ~FieldMissingException() override = default;
};

}  // namespace kx::device::centrifuge
