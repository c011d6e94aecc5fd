#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx::device::centrifuge {
class ICentrifugeProtoDef;
}

// Frame and field helpers of the legacy telegram protocol; no I/O.
namespace kx::device::centrifuge::legacy {

using Bytes = std::vector<std::uint8_t>;

/// XOR of the first count bytes.
std::uint8_t xor_of(const Bytes& bytes, std::size_t count);
/// Appends the XOR of all bytes and writes total length - 2 into byte 1 when there is one.
void add_checksum_and_length(Bytes& telegram);
/// False for an empty telegram; else whether the last byte is the XOR of those before it.
bool verify_data(const Bytes& telegram);

/// Fields of a reply. Each reads only bytes that lie wholly before the checksum byte
/// (the last byte); a field that does not fit gives no value.
std::optional<std::uint8_t> byte_at(const Bytes& reply, std::size_t position);
std::optional<std::uint16_t> be16_at(const Bytes& reply, std::size_t position);
std::optional<std::uint32_t> be32_at(const Bytes& reply, std::size_t position);
std::optional<std::string> text_at(const Bytes& reply, std::size_t position, std::size_t count);

/// Whether reply byte 1 is the acknowledge 0x06.
bool accepted(const Bytes& reply);

/// Reads the reply to a request starting with command from the line, read(count) giving count
/// bytes: the length the definition gives, or for a variable length 2 bytes and then the count
/// in byte 1. No value (nothing read) when the definition knows no such command.
std::optional<Bytes> read_reply(const ICentrifugeProtoDef& definition, std::uint8_t command,
                                const std::function<Bytes(std::uint16_t)>& read);

/// Whether the reply answers the request: same first byte and a sound checksum.
bool answers(const Bytes& request, const Bytes& reply);

}  // namespace kx::device::centrifuge::legacy
