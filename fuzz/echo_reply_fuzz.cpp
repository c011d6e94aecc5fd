// Datagrams of the network discovery's raw ICMP socket: any bytes are looked at without a crash;
// only an echo reply that carries the request's identifier, sequence number and data counts, and
// the reply the request asks for does.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/kxdisnetwork/echo_request.hpp"

namespace echo_reply_fuzz {

using kx::fuzz::check;

constexpr std::size_t IDENTIFIER_AT = 4;

// What counts, written out on its own: an IPv4 header of at least 20 bytes, then type 0 and
// code 0, and from the identifier on every byte of the request.
bool answers(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& request) {
  if (size < 20 || data[0] >> 4 != 4 || (data[0] & 0x0F) < 5) return false;
  const std::size_t header = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  if (size < header + request.size()) return false;
  const std::uint8_t* icmp = data + header;
  return icmp[0] == 0 && icmp[1] == 0 &&
         std::memcmp(icmp + IDENTIFIER_AT, request.data() + IDENTIFIER_AT, request.size() - IDENTIFIER_AT) == 0;
}

KX_FUZZ_TARGET(echo_reply) {
  using namespace kx::gateway;
  static const std::vector<std::uint8_t> request = make_echo_request(0x1234, 7, 48);
  check(is_echo_reply(data, size, request) == answers(data, size, request),
        "an echo reply counts exactly when it carries the request's identifier, sequence and data");

  // The request's own reply behind the input's IPv4 header (or a plain one).
  std::vector<std::uint8_t> reply(20, 0);
  reply[0] = 0x45;
  if (size >= 20 && data[0] >> 4 == 4 && (data[0] & 0x0F) >= 5 && size >= static_cast<std::size_t>(data[0] & 0x0F) * 4) {
    reply.assign(data, data + static_cast<std::size_t>(data[0] & 0x0F) * 4);
  }
  const std::size_t icmp = reply.size();
  reply.insert(reply.end(), request.begin(), request.end());
  reply[icmp] = 0;
  check(is_echo_reply(reply.data(), reply.size(), request), "the reply to the request counts");
  // Another request's reply: each byte of the identifier and the sequence number, and one byte
  // of the data the input picks.
  const std::size_t picked = icmp + 8 + (size == 0 ? 0 : data[size - 1] % (request.size() - 8));
  for (const std::size_t at : {icmp + 4, icmp + 5, icmp + 6, icmp + 7, picked}) {
    reply[at] ^= 1;
    check(!is_echo_reply(reply.data(), reply.size(), request), "a reply to another request does not count");
    reply[at] ^= 1;
  }
  // The request itself looped back, or another code.
  for (const std::size_t at : {icmp, icmp + 1}) {
    reply[at] = 8;
    check(!is_echo_reply(reply.data(), reply.size(), request), "no echo reply does not count");
    reply[at] = 0;
  }
  return 0;
}

}  // namespace echo_reply_fuzz
