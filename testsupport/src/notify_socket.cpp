#include "kx/testsupport/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kx::testsupport {

NotifySocket::NotifySocket(std::string path) : socket_path(std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("notification socket path too long: " + socket_path);
  }
  std::strcpy(address.sun_path, socket_path.c_str());
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("cannot bind " + socket_path);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd);
  ::unlink(socket_path.c_str());
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds deadline) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(deadline.count())) != 1) {
    return std::nullopt;
  }
  char buffer[512];
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
  if (count < 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(count));
}

}  // namespace kx::testsupport
