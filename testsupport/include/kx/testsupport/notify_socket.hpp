#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::testsupport {

/// A stand-in for the service manager's notification socket: a datagram socket that a child gets
/// as NOTIFY_SOCKET, at the given path or in a directory of its own.
class NotifySocket {
 public:
  /// Binds the socket; throws std::runtime_error when that fails.
  NotifySocket();
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return socket_path; }
  /// The next datagram not yet taken, waiting for it until the deadline.
  std::optional<std::string> receive(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// Every datagram received so far, in order (without waiting).
  std::vector<std::string> messages();

 private:
  void drain();

  TempDir dir;
  std::string socket_path;
  int fd = -1;
  std::vector<std::string> received;
  std::size_t taken = 0;
};

}  // namespace kx::testsupport
