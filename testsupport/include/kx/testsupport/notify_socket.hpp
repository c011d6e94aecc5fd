#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kx::testsupport {

/// A stand-in for the service manager's notification socket: a datagram socket at a path that a
/// child gets as NOTIFY_SOCKET.
class NotifySocket {
 public:
  /// Binds the socket; throws std::runtime_error when that fails.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return socket_path; }
  /// The next datagram received within the deadline.
  std::optional<std::string> receive(std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  std::string socket_path;
  int fd = -1;
};

}  // namespace kx::testsupport
