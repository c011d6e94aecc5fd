/*
 * Builds and checks the telegrams of the legacy centrifuge protocol, which start with a command
 * byte and end with an XOR checksum byte. add_checksum_and_length completes an outgoing telegram.
 * read_reply fetches a reply of the length the protocol definition gives for its command. answers
 * and verify_data check that reply, and the *_at readers take fields from it, each refusing a
 * field that would reach into the checksum.
 */
#include "kx/device/centrifuge/legacy_protocol.hpp"

#include "kx/device/centrifuge/proto_def.hpp"

namespace kx::device::centrifuge::legacy {
namespace {

// Whether count bytes from position lie before the checksum byte.
bool fits(const Bytes& reply, std::size_t position, std::size_t count) {
  // With size 29, position 27 and count 2 fail, since 2 > 29 - 1 - 27 = 1. The empty check keeps
  // size() - 1 from wrapping around.
  return !reply.empty() && position <= reply.size() - 1 && count <= reply.size() - 1 - position;
}

}  // namespace

std::uint8_t xor_of(const Bytes& bytes, std::size_t count) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count && i < bytes.size(); ++i) sum ^= bytes[i];
  return sum;
}

void add_checksum_and_length(Bytes& telegram) {
  // Byte 1 gets the length the telegram will have once the checksum is on, less two. A 4-byte body
  // gets 3 and becomes 5 bytes, which read_reply reads back as 2 + byte 1.
  if (telegram.size() > 1) telegram[1] = static_cast<std::uint8_t>(telegram.size() + 1 - 2);
  telegram.push_back(xor_of(telegram, telegram.size()));
}

bool verify_data(const Bytes& telegram) {
  if (telegram.empty()) return false;
  return telegram.back() == xor_of(telegram, telegram.size() - 1);
}

std::optional<std::uint8_t> byte_at(const Bytes& reply, std::size_t position) {
  if (!fits(reply, position, 1)) return std::nullopt;
  return reply[position];
}

std::optional<std::uint16_t> be16_at(const Bytes& reply, std::size_t position) {
  if (!fits(reply, position, 2)) return std::nullopt;
  // The field is big-endian: bytes 0x75 0x30 give 30000.
  return static_cast<std::uint16_t>((reply[position] << 8) | reply[position + 1]);
}

std::optional<std::uint32_t> be32_at(const Bytes& reply, std::size_t position) {
  if (!fits(reply, position, 4)) return std::nullopt;
  return (std::uint32_t{reply[position]} << 24) | (std::uint32_t{reply[position + 1]} << 16) |
         (std::uint32_t{reply[position + 2]} << 8) | std::uint32_t{reply[position + 3]};
}

std::optional<std::string> text_at(const Bytes& reply, std::size_t position, std::size_t count) {
  if (!fits(reply, position, count)) return std::nullopt;
  return std::string(reply.begin() + static_cast<std::ptrdiff_t>(position),
                     reply.begin() + static_cast<std::ptrdiff_t>(position + count));
}

bool accepted(const Bytes& reply) {
  const auto value = byte_at(reply, 1);
  return value && *value == 0x06;
}

std::optional<Bytes> read_reply(const ICentrifugeProtoDef& definition, std::uint8_t command,
                                const std::function<Bytes(std::uint16_t)>& read) {
  const std::int32_t length = definition.getLengthOfTelegram(command);
  if (length < 0) return std::nullopt;
  // Length 0 marks a reply of variable length. The first two bytes are read, then as many more as
  // byte 1 says. A first read shorter than two bytes is returned as it is.
  if (length > 0) return read(static_cast<std::uint16_t>(length));
  Bytes reply = read(2);
  if (reply.size() == 2) {
    const Bytes rest = read(reply[1]);
    reply.insert(reply.end(), rest.begin(), rest.end());
  }
  return reply;
}

bool answers(const Bytes& request, const Bytes& reply) {
  return !reply.empty() && !request.empty() && reply[0] == request[0] && verify_data(reply);
}

}  // namespace kx::device::centrifuge::legacy
