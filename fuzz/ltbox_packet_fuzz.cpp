// Broker byte streams into the lightweight client's packet decoder, fed in two pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kxltbox/mqtt_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  kxltbox::mqtt::PacketDecoder decoder;
  std::vector<kxltbox::mqtt::Packet> packets;
  try {
    decoder.feed(bytes.substr(0, split), packets);
    decoder.feed(bytes.substr(split), packets);
  } catch (const kxltbox::mqtt::ProtocolError&) {
  }
  return 0;
}
