// Datagrams of the network discovery's raw ICMP socket: any bytes are looked at without a crash;
// only an echo reply that carries the request's identifier, sequence number and data counts, and
// the reply the request asks for does.

#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/kxdisnetwork/echo_request.hpp"

KX_FUZZ_TARGET(echo_reply) {
  using namespace kx::gateway;
  static const std::vector<std::uint8_t> request = make_echo_request(0x1234, 7, 48);
  if (is_echo_reply(data, size, request)) {
    const std::size_t header = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    kx::fuzz::check(size >= header + request.size() && data[header] == 0 && data[header + 1] == 0,
                    "an echo reply as long as the request");
  }
  // The request's own reply behind the input's IPv4 header (or a plain one).
  std::vector<std::uint8_t> reply(20, 0);
  reply[0] = 0x45;
  if (size >= 20 && data[0] >> 4 == 4 && (data[0] & 0x0F) >= 5 && size >= static_cast<std::size_t>(data[0] & 0x0F) * 4) {
    reply.assign(data, data + static_cast<std::size_t>(data[0] & 0x0F) * 4);
  }
  reply.insert(reply.end(), request.begin(), request.end());
  reply[reply.size() - request.size()] = 0;
  kx::fuzz::check(is_echo_reply(reply.data(), reply.size(), request), "the reply to the request counts");
  reply.back() ^= 1;
  kx::fuzz::check(!is_echo_reply(reply.data(), reply.size(), request), "other data does not count");
  return 0;
}
