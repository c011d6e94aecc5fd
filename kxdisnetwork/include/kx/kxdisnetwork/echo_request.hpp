#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::gateway {

/// Sends one ICMP echo request with data_size data bytes and the TTL to the IPv4 address of host
/// and waits up to timeout for its reply: an echo reply from that address that carries the
/// request's identifier, sequence number and data. Anything else that arrives meanwhile (the
/// request itself looped back, replies to other requests, other hosts' messages) is passed over.
/// False when no such reply came in time or the request could not be sent. Throws a
/// Poco::IOException when the host cannot be resolved or no raw ICMP socket can be opened.
bool send_echo_request(const std::string& host, int data_size, int ttl, std::chrono::microseconds timeout);

/// An ICMP echo request (header, then data_size data bytes) with the identifier and sequence
/// number, its checksum set.
std::vector<std::uint8_t> make_echo_request(std::uint16_t identifier, std::uint16_t sequence, int data_size);
/// Whether a datagram of a raw ICMP socket (an IPv4 header, then ICMP) is the echo reply to the
/// request: type and code 0 and the request's identifier, sequence number and data. Any bytes are
/// looked at within size only.
bool is_echo_reply(const std::uint8_t* datagram, std::size_t size, const std::vector<std::uint8_t>& request);

}  // namespace kx::gateway
