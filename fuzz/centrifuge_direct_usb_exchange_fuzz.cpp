// The direct-USB centrifuge's first exchange as the connection reads it from the line: the
// device's reply to the object-pool request (0xA0) gives a usable connection or an exception of
// the centrifuge family (anything else escapes and is a finding).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "kx/device/centrifuge/direct_usb_connection.hpp"
#include "kx/device/centrifuge/exceptions.hpp"

namespace centrifuge_direct_usb_exchange_fuzz {

namespace centrifuge = kx::device::centrifuge;

namespace {

// The device side: waits for the 4-byte request, then sends the reply (within a second each).
void answer(int master, const std::string& reply) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t received = 0;
  char request[4];
  while (received < sizeof request && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (::poll(&ready, 1, 50) > 0) {
      const ssize_t n = ::read(master, request + received, sizeof request - received);
      if (n > 0) received += static_cast<std::size_t>(n);
    }
  }
  std::size_t sent = 0;
  while (sent < reply.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLOUT, 0};
    if (::poll(&ready, 1, 50) > 0) {
      const ssize_t n = ::write(master, reply.data() + sent, reply.size() - sent);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

KX_FUZZ_TARGET(centrifuge_direct_usb_exchange) {
  const std::string reply(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 16384));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  kx::fuzz::check(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0, "a pseudo-terminal");
  const std::string port = ::ptsname(master);
  std::thread device(answer, master, reply);
  try {
    centrifuge::DirectUSBConnection line(port);
    try {
      (void)line.get_string({"DeviceInfo", "SerialNo"});
    } catch (const centrifuge::CentrifugeException&) {
    }
  } catch (const centrifuge::CentrifugeException&) {
  }
  device.join();
  ::close(master);
  return 0;
}

}  // namespace centrifuge_direct_usb_exchange_fuzz
