/*
 * Sends one ICMP echo request over a raw IPv4 socket, then waits until a matching echo reply
 * arrives from the same address or the time-out passes. make_echo_request builds the packet from
 * an identifier, a sequence number, a payload pattern and the checksum. send_echo_request resolves
 * the host, sends the packet, then polls and reads datagrams and hands each to is_echo_reply. On a
 * raw socket these datagrams carry their IP header, and is_echo_reply accepts only a reply that
 * repeats the request's identifier, sequence and payload. Each call takes the next number from a
 * process-wide atomic counter.
 */
#include "kx/kxdisnetwork/echo_request.hpp"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

namespace kx::gateway {

namespace {

constexpr std::size_t ICMP_HEADER_SIZE = 8;
// Longest IPv4 header: the reply fits behind it; what is longer is cut, and is no reply.
constexpr std::size_t LONGEST_IP_HEADER = 60;

// The internet checksum (RFC 1071) of the bytes.
std::uint16_t checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  }
  if (bytes.size() % 2 != 0) {
    sum += static_cast<std::uint32_t>(bytes.back() << 8);
  }
  while (sum >> 16 != 0) {
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Closes the socket on every way out.
struct Closing {
  const int fd;
  ~Closing() { ::close(fd); }
};

// Shared by all threads; its increment wraps from 65535 to 0.
std::atomic<std::uint16_t> next_sequence{0};

}  // namespace

// Layout: type ICMP_ECHO and code 0 in bytes 0 and 1, checksum in 2 and 3 (still zero while it is
// computed), then identifier and sequence big-endian. Payload byte i is the low byte of i +
// sequence. A negative data_size gives the 8-byte header alone, and 48 gives 56 bytes.
std::vector<std::uint8_t> make_echo_request(std::uint16_t identifier, std::uint16_t sequence, int data_size) {
  std::vector<std::uint8_t> packet(ICMP_HEADER_SIZE + static_cast<std::size_t>(std::max(data_size, 0)));
  packet[0] = ICMP_ECHO;
  packet[4] = static_cast<std::uint8_t>(identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence);
  for (std::size_t i = ICMP_HEADER_SIZE; i < packet.size(); ++i) {
    packet[i] = static_cast<std::uint8_t>(i + sequence);
  }
  const std::uint16_t sum = checksum(packet);
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  return packet;
}

bool is_echo_reply(const std::uint8_t* datagram, std::size_t size, const std::vector<std::uint8_t>& request) {
  // The datagram starts with the IPv4 header: its first byte 0x45 means version 4 and 5 words, so
  // the ICMP part starts at offset 20.
  if (request.size() < ICMP_HEADER_SIZE || size < 20 || datagram[0] >> 4 != 4) {
    return false;
  }
  const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
  if (header < 20 || size < header + request.size()) {
    return false;
  }
  const std::uint8_t* icmp = datagram + header;
  // Bytes from offset 4 on (identifier, sequence and payload) must equal the request's, which
  // tells this request's reply apart from other traffic on the raw socket.
  return icmp[0] == ICMP_ECHOREPLY && icmp[1] == 0 && std::memcmp(icmp + 4, request.data() + 4, request.size() - 4) == 0;
}

bool send_echo_request(const std::string& host, int data_size, int ttl, std::chrono::microseconds timeout) {
  // Resolves a name or parses an address; errors surface as Poco exceptions, which the discovery's
  // callers catch.
  const Poco::Net::SocketAddress target(Poco::Net::SocketAddress::IPv4, host, 0);
  sockaddr_in destination{};
  std::memcpy(&destination, target.addr(), std::min<std::size_t>(sizeof destination, target.length()));

  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    throw Poco::Net::NetException("cannot open an ICMP socket", std::strerror(errno), errno);
  }
  const Closing closing{fd};
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  const auto identifier = static_cast<std::uint16_t>(::getpid());
  // The identifier is the low 16 bits of the process id.
  const std::vector<std::uint8_t> request = make_echo_request(identifier, next_sequence++, data_size);
  // The deadline is fixed before sending, so waits and non-matching datagrams all count against
  // the same timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
               sizeof destination) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // Large enough for the longest IPv4 header plus a reply as long as the request.
  std::vector<std::uint8_t> datagram(LONGEST_IP_HEADER + request.size());
  for (;;) {
    // Rounds the remaining time up to whole milliseconds, so a leftover under 1 ms still polls
    // once instead of ending early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      return false;
    }
    // An interrupted poll or an elapsed wait loops back, and the deadline check then decides.
    if (ready <= 0) {
      continue;
    }
    sockaddr_in source{};
    socklen_t source_size = sizeof source;
    // MSG_DONTWAIT keeps recvfrom from blocking.
    const ssize_t got = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&source), &source_size);
    if (got > 0 && source.sin_addr.s_addr == destination.sin_addr.s_addr &&
        is_echo_reply(datagram.data(), static_cast<std::size_t>(got), request)) {
      return true;
    }
  }
}

}  // namespace kx::gateway
