#pragma once

#include <exception>
#include <string>

namespace kx::gateway {

/// Root of the runtime library's exceptions: what() is a fixed prefix followed by a detail.
class GatewayException : public std::exception {
 public:
  explicit GatewayException(std::string text) : message(std::move(text)) {}
  ~GatewayException() override = default;
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

/// A settings file or configuration document that cannot be read.
class ConfigurationException : public GatewayException {
 public:
  explicit ConfigurationException(const std::string& detail)
      : GatewayException("Erroneous configuration: " + detail) {}
};

/// The broker could not be reached.
class ConnectionException : public GatewayException {
 public:
  explicit ConnectionException(const std::string& detail)
      : GatewayException("Connection error: " + detail) {}
};

/// Raised by ConcurrentQueue::pop once the queue is destroyed: the consumer's order to stop.
class QueueDestroyedException : public GatewayException {
 public:
  QueueDestroyedException() : GatewayException("Queue destroyed") {}
};

/// Raised by ConcurrentQueue::pop when its time-out passes without an element.
class QueueTimeoutException : public GatewayException {
 public:
  QueueTimeoutException() : GatewayException("Timeout when waiting for queue element") {}
};

/// No retained message arrived in time; the text is used unchanged.
class RetainedMessageTimeoutException : public GatewayException {
 public:
  explicit RetainedMessageTimeoutException(const std::string& text) : GatewayException(text) {}
};

/// An inotify call failed; error is the system's description of the error number.
class FileMonitorException : public GatewayException {
 public:
  FileMonitorException(const std::string& error, const std::string& path)
      : GatewayException("Error monitoring file " + path + ": " + error) {}
};

/// A message payload that does not fit its class.
class InvalidMessageException : public GatewayException {
 public:
  explicit InvalidMessageException(const std::string& detail)
      : GatewayException("Invalid message: " + detail) {}
};

}  // namespace kx::gateway
