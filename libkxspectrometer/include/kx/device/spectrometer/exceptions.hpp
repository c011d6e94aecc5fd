#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::spectrometer {

/// Root of the spectrometer library's exceptions. No operation lets the XML-RPC client library's
/// type error (XmlRpc::XmlRpcException) out.
class SpectrometerException : public std::runtime_error {
 public:
  explicit SpectrometerException(const std::string& text) : std::runtime_error(text) {}
};

/// The instrument did not answer in time, could not be reached, or answered a fault.
class SpectrometerConnectionException : public SpectrometerException {
 public:
  explicit SpectrometerConnectionException(const std::string& method)
      : SpectrometerException("device disconnected or did not respond (method: " + method + ")") {}
};

/// A reply of another kind than the method's, a number or boolean whose text is not read whole,
/// or malformed content.
class SpectrometerResponseException : public SpectrometerException {
 public:
  explicit SpectrometerResponseException(const std::string& method)
      : SpectrometerException("received unexpected response from device (method: " + method + ")") {}
};

}  // namespace kx::device::spectrometer
