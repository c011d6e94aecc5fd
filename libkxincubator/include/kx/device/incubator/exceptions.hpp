#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::incubator {

/// Root of the incubator library's exceptions; what() is the text given.
class IncubatorException : public std::runtime_error {
 public:
  explicit IncubatorException(const std::string& text) : std::runtime_error(text) {}
};

/// A reply of the wrong form or without an expected member.
class CommunicationError : public IncubatorException {
 public:
  CommunicationError() : IncubatorException("There was an error while communicating with the Device") {}
  explicit CommunicationError(const std::string& text) : IncubatorException(text) {}
};

/// A reply that answers the request but holds a value that does not convert (a field of the
/// wrong kind, a number that is none): that value is bad, the line is fine.
class BadValueError : public CommunicationError {
 public:
  explicit BadValueError(const std::string& text) : CommunicationError(text) {}
};

/// A device that cannot be opened, does not answer the connection test, or whose line fails.
class DeviceConnectionClosed : public IncubatorException {
 public:
  DeviceConnectionClosed() : IncubatorException("device disconnected or couldn't be opened") {}
  explicit DeviceConnectionClosed(const std::string& text) : IncubatorException(text) {}
};

/// A failure of the JSON-RPC client (transport, HTTP, protocol or error reply) of a networked
/// incubator; what() is the client library's text.
class JsonRpcError : public IncubatorException {
 public:
  JsonRpcError(int code, const std::string& text) : IncubatorException(text), error_code(code) {}
  /// The client library's error code.
  int code() const noexcept { return error_code; }

 private:
  int error_code;
};

}  // namespace kx::device::incubator
