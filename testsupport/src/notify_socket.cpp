/*
 * Binds a non-blocking datagram socket at a path, by default the file "notify" in dir, and
 * collects what arrives there. drain moves every pending datagram into received. receive hands
 * them out one at a time, waiting up to a deadline when none is buffered. messages returns every
 * datagram so far, including those receive already handed out. The destructor closes the socket
 * and removes its file.
 */
#include "kx/testsupport/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kx::testsupport {

NotifySocket::NotifySocket() : NotifySocket(std::string()) {}

NotifySocket::NotifySocket(std::string path)
    : socket_path(path.empty() ? dir.file("notify") : std::move(path)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL that strcpy writes after it.
  if (socket_path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("notification socket path too long: " + socket_path);
  }
  std::strcpy(address.sun_path, socket_path.c_str());
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("cannot bind " + socket_path + ": " + reason);
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd);
  ::unlink(socket_path.c_str());
}

void NotifySocket::drain() {
  char buffer[4096];
  ssize_t count;
  // Ends when recv fails, which on this non-blocking socket includes an empty queue. An empty
  // datagram is stored as an empty string.
  while ((count = ::recv(fd, buffer, sizeof buffer, 0)) >= 0) {
    received.emplace_back(buffer, static_cast<std::size_t>(count));
  }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds deadline) {
  drain();
  // taken counts the datagrams receive has handed out, so it indexes the first one not yet
  // returned.
  if (taken == received.size()) {
    pollfd poll_fd{fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) give nullopt.
    if (::poll(&poll_fd, 1, static_cast<int>(deadline.count())) != 1) {
      return std::nullopt;
    }
    drain();
  }
  // Poll reported the socket readable, but the second drain found nothing.
  if (taken == received.size()) {
    return std::nullopt;
  }
  return received[taken++];
}

std::vector<std::string> NotifySocket::messages() {
  drain();
  return received;
}

}  // namespace kx::testsupport
