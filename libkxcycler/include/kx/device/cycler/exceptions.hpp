#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::cycler {

/// Root of the cycler library's exceptions; never thrown itself. No operation lets the XML-RPC
/// client library's type error (XmlRpc::XmlRpcException) out.
class CyclerException : public std::runtime_error {
 public:
  explicit CyclerException(const std::string& text) : std::runtime_error(text) {}
  ~CyclerException() override;
};

/// The master cycler did not answer in time, could not be reached, or answered a fault.
class CyclerConnectionException : public CyclerException {
 public:
  CyclerConnectionException() : CyclerException("device disconnected or did not respond") {}
  ~CyclerConnectionException() override;
};

/// The master gave no complete reply within the call's deadline: not worth asking again at once.
class CyclerSilentException : public CyclerConnectionException {
 public:
  CyclerSilentException() = default;
  ~CyclerSilentException() override;
};

/// A reply of another XML-RPC type than the operation expects, no value, or a number or boolean
/// whose text is not read whole; with a detail, a validation record holding a member of the
/// wrong kind.
class CyclerResponseException : public CyclerException {
 public:
  CyclerResponseException() : CyclerException("received unexpected response from device") {}
  explicit CyclerResponseException(const std::string& detail)
      : CyclerException("received unexpected response from device: " + detail) {}
  ~CyclerResponseException() override;
};

/// The master answers, but the addressed cycler is no longer in its cycler list.
class IxuConnectionException : public CyclerException {
 public:
  IxuConnectionException() : CyclerException("ixu device disconnected or did not respond") {}
  ~IxuConnectionException() override;
};

}  // namespace kx::device::cycler
