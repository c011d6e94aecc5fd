// The T24k reply loop as the connection runs it on a loopback socket: the device side reads the
// request, sends the reply bytes and closes. A request ends with DeviceConnectionClosed or with
// a reply that is the codec's frame and nothing behind it (read values taken from it); anything
// else escapes and is a finding.
//
// Input: byte 0 the register count (1 to 125), byte 1 read (even) or write (odd), the rest the reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/incubator/exceptions.hpp"
#include "kx/device/incubator/t24k_codec.hpp"
#include "kx/device/incubator/t24k_connection.hpp"

namespace incubator_t24k_exchange_fuzz {

namespace incubator = kx::device::incubator;
namespace t24k = incubator::t24k;

namespace {

constexpr int kRegister = 0x20;

struct Listener {
  int fd = -1;
  unsigned short port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    kx::fuzz::check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(fd, 4) == 0 &&
                        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                    "a loopback listener");
    port = ntohs(address.sin_port);
  }
};

// Reads the request of request_size bytes (within a second), sends the reply and closes.
void device(int listener, std::size_t request_size, const std::vector<std::uint8_t>& reply) {
  pollfd incoming{listener, POLLIN, 0};
  if (::poll(&incoming, 1, 1000) != 1) return;
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return;
  std::uint8_t request[512];
  std::size_t received = 0;
  while (received < request_size) {
    pollfd ready{peer, POLLIN, 0};
    if (::poll(&ready, 1, 1000) != 1) break;
    const ssize_t n = ::recv(peer, request + received, sizeof request - received, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  if (received >= request_size && !reply.empty()) (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(peer);
}

std::uint16_t be16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace

KX_FUZZ_TARGET(incubator_t24k_exchange) {
  static const Listener listener;
  if (size < 2) return 0;
  const int count = data[0] % 125 + 1;
  const bool write = (data[1] & 1) != 0;
  const std::vector<std::uint8_t> reply(data + 2, data + std::min<std::size_t>(size, 1024));
  std::vector<std::uint16_t> values(static_cast<std::size_t>(count), 0xA5A5);
  const std::size_t request_size = write ? 9u + 2u * static_cast<std::size_t>(count) : 8u;
  std::thread peer(device, listener.fd, request_size, reply);
  try {
    incubator::T24kConnection line("127.0.0.1", listener.port);
    if (write) {
      line.writeRegister(kRegister, values.data(), count);
      kx::fuzz::check(reply.size() == 8 && t24k::decode_write_response(reply.data(), 8, 1, kRegister,
                                                                       static_cast<std::uint16_t>(count))
                                                   .status == t24k::FrameStatus::ok,
                      "a write is confirmed by the codec's frame alone");
    } else {
      line.readRegister(kRegister, values.data(), count);
      const std::size_t frame = 5u + 2u * static_cast<std::size_t>(count);
      std::vector<std::uint16_t> decoded(values.size());
      kx::fuzz::check(reply.size() == frame &&
                          t24k::decode_read_response(reply.data(), frame, 1, static_cast<std::uint16_t>(count),
                                                     decoded.data())
                                  .status == t24k::FrameStatus::ok,
                      "a read is answered by the codec's frame alone");
      for (int i = 0; i < count; ++i) {
        kx::fuzz::check(values[static_cast<std::size_t>(i)] == be16(reply, 3u + 2u * static_cast<std::size_t>(i)),
                        "read values are the reply's registers");
      }
    }
  } catch (const incubator::DeviceConnectionClosed&) {
  }
  peer.join();
  return 0;
}

}  // namespace incubator_t24k_exchange_fuzz
