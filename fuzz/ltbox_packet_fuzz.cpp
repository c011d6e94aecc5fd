// Broker byte streams into the lightweight client's packet decoder, fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kxltbox/mqtt_packet.hpp"

namespace ltbox_packet_fuzz {

namespace {

bool same(const kxltbox::mqtt::Packet& a, const kxltbox::mqtt::Packet& b) {
  return a.type == b.type && a.flags == b.flags && a.packet_id == b.packet_id && a.topic == b.topic &&
         a.payload == b.payload && a.return_code == b.return_code && a.session_present == b.session_present &&
         a.oversized == b.oversized;
}

// Decodes the bytes fed in the given pieces; false when the decoder refused them.
bool decode(const std::vector<std::string_view>& pieces, std::vector<kxltbox::mqtt::Packet>& packets) {
  kxltbox::mqtt::PacketDecoder decoder;
  try {
    for (const auto piece : pieces) decoder.feed(piece, packets);
  } catch (const kxltbox::mqtt::ProtocolError&) {
    return false;
  }
  return true;
}

}  // namespace

KX_FUZZ_TARGET(ltbox_packet) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  std::vector<kxltbox::mqtt::Packet> packets;
  const bool valid = decode({bytes.substr(0, split), bytes.substr(split)}, packets);
  // Where the stream is cut makes no difference.
  std::vector<kxltbox::mqtt::Packet> whole;
  kx::fuzz::check(decode({bytes}, whole) == valid, "the same verdict however the stream is cut");
  if (valid) {
    kx::fuzz::check(whole.size() == packets.size(), "the same packets however the stream is cut");
    for (std::size_t i = 0; i < whole.size(); ++i) kx::fuzz::check(same(whole[i], packets[i]), "the same packet");
  }
  // A QoS 1 PUBLISH read writes back to the same packet.
  for (const auto& packet : packets) {
    if (packet.type != kxltbox::mqtt::PacketType::PUBLISH || packet.oversized || packet.qos() != 1) continue;
    kx::fuzz::check(packet.topic.size() + packet.payload.size() <= kxltbox::mqtt::MAX_PACKET_SIZE,
                    "a kept PUBLISH stays within the packet bound");
    std::vector<kxltbox::mqtt::Packet> again;
    const bool read = decode({kxltbox::mqtt::encode_publish(packet.topic, packet.payload, packet.packet_id,
                                                            packet.retain())},
                             again);
    // The duplicate flag is the sender's; the encoder writes it off.
    kx::fuzz::check(read && again.size() == 1 && again[0].type == packet.type && again[0].topic == packet.topic &&
                        again[0].payload == packet.payload && again[0].packet_id == packet.packet_id &&
                        again[0].qos() == 1 && again[0].retain() == packet.retain(),
                    "the written PUBLISH reads back");
  }
  return 0;
}

}  // namespace ltbox_packet_fuzz
