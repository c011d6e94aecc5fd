#pragma once

#include <stdexcept>
#include <string>

namespace kx::device::cycler {

/// Root of the cycler library's exceptions; never thrown itself. The XML-RPC client library's
/// type error (XmlRpc::XmlRpcException, a struct member or element of the wrong kind) is none
/// of these and passes through the operations that read nested values.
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

/// A reply of another XML-RPC type than the operation expects, or no value.
class CyclerResponseException : public CyclerException {
 public:
  CyclerResponseException() : CyclerException("received unexpected response from device") {}
  ~CyclerResponseException() override;
};

/// The master answers, but the addressed cycler is no longer in its cycler list.
class IxuConnectionException : public CyclerException {
 public:
  IxuConnectionException() : CyclerException("ixu device disconnected or did not respond") {}
  ~IxuConnectionException() override;
};

}  // namespace kx::device::cycler
