// Legacy telegram checks and reply field readers against the frame read here byte by byte: the
// last byte is the XOR of all before it; a field is read only when it lies wholly before that
// byte, big-endian; a built telegram carries its length in byte 1 and passes the check, and any
// one byte changed fails it. A reply is read from the line in the length the definition gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/centrifuge/legacy_protocol.hpp"
#include "kx/device/centrifuge/proto_def.hpp"

namespace centrifuge_legacy_reply_fuzz {

namespace legacy = kx::device::centrifuge::legacy;
using kx::fuzz::check;

namespace {

bool sound(const legacy::Bytes& telegram) {
  if (telegram.empty()) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < telegram.size(); ++i) sum = static_cast<std::uint8_t>(sum ^ telegram[i]);
  return sum == telegram.back();
}

// Whether count bytes from at lie before the last byte.
bool inside(const legacy::Bytes& reply, std::size_t at, std::size_t count) {
  return reply.size() >= 1 && at + count <= reply.size() - 1;
}

std::uint32_t big_endian(const legacy::Bytes& reply, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | reply[at + i];
  return value;
}

// A line that gives the bytes in order, as many as asked for while they last.
class Line {
 public:
  explicit Line(legacy::Bytes bytes) : bytes(std::move(bytes)) {}
  legacy::Bytes read(std::uint16_t count) {
    ++reads;
    const std::size_t take = std::min<std::size_t>(count, bytes.size() - position);
    legacy::Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(position),
                       bytes.begin() + static_cast<std::ptrdiff_t>(position + take));
    position += take;
    return part;
  }
  legacy::Bytes bytes;
  std::size_t position = 0;
  int reads = 0;
};

}  // namespace

KX_FUZZ_TARGET(centrifuge_legacy_reply) {
  const legacy::Bytes reply(data, data + size);
  check(legacy::verify_data(reply) == sound(reply), "the checksum check");
  check(legacy::accepted(reply) == (inside(reply, 1, 1) && reply[1] == 0x06), "accepted");
  for (std::size_t at = 0; at < 40; ++at) {
    const auto byte = legacy::byte_at(reply, at);
    const auto be16 = legacy::be16_at(reply, at);
    const auto be32 = legacy::be32_at(reply, at);
    const auto text = legacy::text_at(reply, at, 12);
    check(byte.has_value() == inside(reply, at, 1) && (!byte || *byte == reply[at]), "byte field");
    check(be16.has_value() == inside(reply, at, 2) && (!be16 || *be16 == big_endian(reply, at, 2)), "16-bit field");
    check(be32.has_value() == inside(reply, at, 4) && (!be32 || *be32 == big_endian(reply, at, 4)), "32-bit field");
    check(text.has_value() == inside(reply, at, 12) &&
              (!text || *text == std::string(reply.begin() + static_cast<std::ptrdiff_t>(at),
                                             reply.begin() + static_cast<std::ptrdiff_t>(at + 12))),
          "text field");
  }

  legacy::Bytes request = reply;
  legacy::add_checksum_and_length(request);
  check(request.size() == reply.size() + 1 && sound(request), "a built telegram with its checksum");
  for (std::size_t i = 0; i < reply.size(); ++i) {
    check(request[i] == (i == 1 ? static_cast<std::uint8_t>(reply.size() - 1) : reply[i]), "the length in byte 1");
  }
  check(legacy::verify_data(request), "a built telegram passes");
  if (size > 0) {
    legacy::Bytes changed = request;
    changed[data[0] % changed.size()] ^= static_cast<std::uint8_t>(1u << (data[size - 1] % 8));
    check(!legacy::verify_data(changed), "one byte changed fails");
    check(legacy::answers(request, reply) == (reply[0] == request[0] && sound(reply)), "answers");
  }

  // The reply as read from a line for the command of the first byte.
  const kx::device::centrifuge::C9267 table;
  if (size > 0) {
    const std::int32_t length = table.getLengthOfTelegram(data[0]);
    Line line(legacy::Bytes(reply.begin() + 1, reply.end()));
    const auto read = legacy::read_reply(table, data[0], [&](std::uint16_t count) { return line.read(count); });
    const legacy::Bytes& wire = line.bytes;
    if (length < 0) {
      check(!read && line.reads == 0, "an unknown command reads nothing");
    } else {
      std::size_t expected = static_cast<std::size_t>(length);
      if (length == 0) expected = wire.size() >= 2 ? 2 + std::size_t{wire[1]} : 2;
      expected = std::min(expected, wire.size());
      check(read && *read == legacy::Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(expected)),
            "the reply in the length the definition gives");
    }
  }
  return 0;
}

}  // namespace centrifuge_legacy_reply_fuzz
