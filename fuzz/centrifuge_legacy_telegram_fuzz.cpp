// The legacy centrifuge's reply reading as the connection does it, over an in-memory line: the
// reply has the length the model's definition gives (or 2 + byte 1 for a variable length), is
// read whole or ends in DeviceConnectionClosed, and an accepted reply has a sound checksum.
//
// Input: byte 0 the command, byte 1 the model family (modulo 4), the rest the line.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_check.hpp"
#include "kx/device/centrifuge/exceptions.hpp"
#include "kx/device/centrifuge/legacy_protocol.hpp"
#include "kx/device/centrifuge/proto_def.hpp"

namespace centrifuge_legacy_telegram_fuzz {

namespace centrifuge = kx::device::centrifuge;
namespace legacy = centrifuge::legacy;

namespace {

// Like the serial line: exactly count bytes (1 to 100) within the deadline, else the line is lost.
class Line {
 public:
  Line(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  legacy::Bytes read(std::uint16_t count) {
    if (count == 0 || count > 100 || size - at < count) throw centrifuge::DeviceConnectionClosed();
    legacy::Bytes bytes(data + at, data + at + count);
    at += count;
    return bytes;
  }
  std::size_t consumed() const { return at; }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

std::unique_ptr<centrifuge::ICentrifugeProtoDef> family(std::uint8_t choice) {
  switch (choice % 4) {
    case 0: return std::make_unique<centrifuge::C9267>();
    case 1: return std::make_unique<centrifuge::C9272>();
    case 2: return std::make_unique<centrifuge::C9547>();
    default: return std::make_unique<centrifuge::C9587>();
  }
}

}  // namespace

KX_FUZZ_TARGET(centrifuge_legacy_telegram) {
  if (size < 2) return 0;
  const std::uint8_t command = data[0];
  const auto definition = family(data[1]);
  legacy::Bytes request{command, 0x01};
  legacy::add_checksum_and_length(request);
  Line line(data + 2, size - 2);
  const std::int32_t length = definition->getLengthOfTelegram(command);
  try {
    const auto reply = legacy::read_reply(*definition, command, [&](std::uint16_t count) { return line.read(count); });
    kx::fuzz::check(reply.has_value() == (length >= 0), "a reply exactly for a known command");
    if (!reply) {
      kx::fuzz::check(line.consumed() == 0, "nothing read for an unknown command");
      return 0;
    }
    kx::fuzz::check(reply->size() == line.consumed(), "the reply is what was read");
    if (length > 0) {
      kx::fuzz::check(reply->size() == static_cast<std::size_t>(length), "a fixed-length reply");
    } else {
      kx::fuzz::check(reply->size() == 2u + (*reply)[1], "a variable-length reply");
    }
    if (legacy::answers(request, *reply)) {
      kx::fuzz::check((*reply)[0] == command && legacy::verify_data(*reply), "an answer matches its request");
    }
  } catch (const centrifuge::DeviceConnectionClosed&) {
    kx::fuzz::check(length >= 0, "an unknown command reads nothing");
  }
  return 0;
}

}  // namespace centrifuge_legacy_telegram_fuzz
