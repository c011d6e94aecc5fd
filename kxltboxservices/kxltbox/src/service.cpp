/*
 * Provides two process-level hooks for a long-running service. notify_ready tells a supervising
 * service manager, found through the NOTIFY_SOCKET environment variable, that start-up is
 * complete. exit_when_connection_ends starts a detached watcher thread. That thread ends the whole
 * process with status 1 and a fatal error once the MQTT connection's ended future becomes ready.
 */
#include "kxltbox/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "kxltbox/fatal_error.hpp"

namespace kxltbox::service {

namespace {

Error system_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

Result<void> notify_ready() {
  const char* variable = std::getenv("NOTIFY_SOCKET");
  // When not started under a manager that listens for notifications, there is nothing to do and no
  // error.
  if (variable == nullptr) {
    return {};
  }
  const std::string path(variable);
  // The variable is removed before any further check, so processes started later do not inherit
  // it, even if sending fails.
  if (::unsetenv("NOTIFY_SOCKET") != 0) {
    return system_error("cannot remove NOTIFY_SOCKET");
  }
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path) ||
      path.find('\0') != std::string::npos) {
    return Error("invalid notification socket path '" + path + "'");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // A leading '@' names a socket in the abstract namespace, whose address begins with a NUL byte.
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract socket
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return system_error("cannot create notification socket");
  }
  // The address length counts exactly the path bytes with no terminator, as abstract addresses
  // require.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    Error error = system_error("cannot connect to '" + path + "'");
    ::close(fd);
    return error;
  }
  static constexpr char MESSAGE[] = "READY=1\n";
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  const ssize_t sent = ::send(fd, MESSAGE, sizeof(MESSAGE) - 1, MSG_NOSIGNAL);
  if (sent < 0) {
    Error error = system_error("cannot send the notification");
    ::close(fd);
    return error;
  }
  ::close(fd);
  if (static_cast<std::size_t>(sent) != sizeof(MESSAGE) - 1) {
    return Error("notification sent in part");
  }
  return {};
}

void exit_when_connection_ends(const connection::MqttClientHandle& connection) {
  std::shared_future<void> ended;
  {
    // The future is taken under the lock and the guard is released before the thread starts, so
    // the waiting thread never holds the connection. A failed lock leaves no watcher.
    auto guard = connection.lock();
    if (!guard) {
      return;
    }
    ended = guard.value()->ended();
  }
  std::thread(thread_body([ended] {
    ended.wait();
    std::fflush(stdout);
    write_fatal_error(FatalError("MQTT connection closed"));
    // _Exit skips destructors and exit handlers, which is why stdout is flushed by hand first.
    std::_Exit(1);
  })).detach();
}

}  // namespace kxltbox::service
