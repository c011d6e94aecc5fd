#pragma once

#include <chrono>
#include <string>

namespace kx::gateway {

/// Sends one ICMP echo request with data_size data bytes and the TTL to the IPv4 address of host
/// and waits up to timeout for its reply: an echo reply from that address that carries the
/// request's identifier, sequence number and data. Anything else that arrives meanwhile (the
/// request itself looped back, replies to other requests, other hosts' messages) is passed over.
/// False when no such reply came in time or the request could not be sent. Throws a
/// Poco::IOException when the host cannot be resolved or no raw ICMP socket can be opened.
bool send_echo_request(const std::string& host, int data_size, int ttl, std::chrono::microseconds timeout);

}  // namespace kx::gateway
