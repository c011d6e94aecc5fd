#pragma once

// Header-only.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kx::testsupport {

/// Moves the calling thread (and every thread and child it starts afterwards) into a fresh network
/// namespace whose loopback interface is up, so that a test can use fixed ports and a private
/// 127.0.0.1. Call it first in the test, before any thread or broker is started. Returns an empty
/// text on success, else why it failed (tests GTEST_SKIP with it).
inline std::string enter_fresh_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::string("socket: ") + std::strerror(errno);
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      failure = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failure;
}

/// A fresh network namespace for the calling thread while the object lives (see
/// enter_fresh_network_namespace); the destructor moves the thread back into the namespace it was
/// in before, so that the next test in the process finds the network it had. Declared first in a
/// fixture: it ends after everything the test started in the namespace.
class FreshNetworkNamespace {
 public:
  FreshNetworkNamespace() : previous(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    failure = previous < 0 ? std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno)
                           : enter_fresh_network_namespace();
  }
  ~FreshNetworkNamespace() {
    if (previous >= 0) {
      (void)::setns(previous, CLONE_NEWNET);
      ::close(previous);
    }
  }
  FreshNetworkNamespace(const FreshNetworkNamespace&) = delete;
  FreshNetworkNamespace& operator=(const FreshNetworkNamespace&) = delete;

  /// Why the namespace could not be entered; empty on success (tests GTEST_SKIP with it).
  std::string failure;

 private:
  int previous;
};

}  // namespace kx::testsupport
