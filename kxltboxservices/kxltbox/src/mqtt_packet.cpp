/*
 * Encodes the MQTT 3.1.1 packets a client sends and decodes the ones a broker sends back. Each
 * encoder builds its packet in a fresh string from a fixed header, big-endian 16-bit fields and
 * length-prefixed strings. PacketDecoder is fed arbitrary chunks of the incoming byte stream and
 * keeps unconsumed bytes in pending. It appends each whole packet it can decode to out and throws
 * ProtocolError on malformed or unexpected packets. A PUBLISH larger than max_packet_size is
 * reported with only its checked topic and packet identifier, and its remaining bytes are counted
 * in skip and dropped as later chunks arrive.
 */
#include "kxltbox/mqtt_packet.hpp"

#include "kxltbox/utf8.hpp"

namespace kxltbox::mqtt {

namespace {

// The largest value four remaining-length bytes of seven bits each can carry.
constexpr std::size_t MAX_REMAINING_LENGTH = 268435455;

// Counts the seven-bit digits put_header will write. For example, 305 needs two, since 305/128 = 2
// is at most 127.
std::size_t length_field_size(std::size_t remaining) {
  std::size_t size = 1;
  while (remaining > 127) {
    remaining /= 128;
    ++size;
  }
  return size;
}

// Writes the first byte, then the remaining length least significant seven bits first, setting bit
// 7 on every byte that another byte follows. For 305 this gives 0xB1 (49 with the flag) and then
// 0x02.
void put_header(std::string& out, std::uint8_t first, std::size_t remaining) {
  out.push_back(static_cast<char>(first));
  do {
    auto digit = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) {
      digit |= 0x80;
    }
    out.push_back(static_cast<char>(digit));
  } while (remaining > 0);
}

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_text(std::string& out, std::string_view text) {
  put_u16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// Reads a big-endian 16-bit value; the caller must already have checked that both bytes exist.
std::uint16_t u16_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint16_t>((byte_at(bytes, i) << 8) | byte_at(bytes, i + 1));
}

std::string describe(PacketType type) { return "packet type " + std::to_string(static_cast<int>(type)); }

// The fixed flags every packet type except PUBLISH must carry.
std::uint8_t required_flags(PacketType type) { return type == PacketType::PUBREL ? 2 : 0; }

// Checks the start of a PUBLISH body (topic and packet identifier); returns the offset of the
// payload within body.
std::size_t check_publish_head(std::string_view body, std::uint8_t flags, Packet& packet,
                               bool keep_topic) {
  // QoS sits in bits 1 and 2 of the flags, and the value 3 is reserved.
  const int qos = (flags >> 1) & 3;
  if (qos == 3) {
    throw ProtocolError("PUBLISH with QoS 3");
  }
  if (body.size() < 2) {
    throw ProtocolError("PUBLISH too short for its topic length");
  }
  const std::size_t topic_size = u16_at(body, 0);
  // The packet identifier is present only for QoS 1 and 2, so a QoS 0 head is just the length
  // field and the topic.
  const std::size_t head = 2 + topic_size + (qos > 0 ? 2 : 0);
  if (body.size() < head) {
    throw ProtocolError("PUBLISH shorter than its topic and packet identifier");
  }
  const std::string_view topic = body.substr(2, topic_size);
  // Refuses empty topics, NUL characters and invalid UTF-8, as the MQTT topic rules require.
  if (topic.empty() || topic.find('\0') != std::string_view::npos || !utf8::is_valid(topic)) {
    throw ProtocolError("PUBLISH with a malformed topic");
  }
  if (qos > 0) {
    packet.packet_id = u16_at(body, 2 + topic_size);
    if (packet.packet_id == 0) {
      throw ProtocolError("PUBLISH with packet identifier 0");
    }
  }
  // The oversized path passes false, so the topic is checked but not copied.
  if (keep_topic) {
    packet.topic.assign(topic);
  }
  return head;
}

}  // namespace

PacketDecoder::PacketDecoder(std::size_t max_packet_size) : max_packet_size(max_packet_size) {}

// Bytes still owed to an oversized PUBLISH are discarded first, and the rest joins pending.
// Decoding stops as soon as another oversized packet sets skip again, since pending then holds
// nothing more of that packet.
void PacketDecoder::feed(std::string_view bytes, std::vector<Packet>& out) {
  if (skip > 0) {
    const std::size_t dropped = std::min(skip, bytes.size());
    skip -= dropped;
    bytes.remove_prefix(dropped);
  }
  pending.append(bytes);
  while (skip == 0 && decode_next(out)) {
  }
}

bool PacketDecoder::decode_next(std::vector<Packet>& out) {
  // At least the type byte and one length byte are needed; with fewer, the decoder waits for more
  // input.
  if (pending.size() < 2) {
    return false;
  }
  const std::string_view data(pending);
  const std::uint8_t first = byte_at(data, 0);
  std::size_t remaining = 0;
  std::size_t header = 1;
  // Returns false and keeps pending intact when the length bytes are cut off; a fifth length byte
  // is a protocol error. For example, bytes 0xB1 0x02 give 49 + 2*128 = 305.
  for (std::size_t multiplier = 1;; multiplier *= 128) {
    if (header > 4) {
      throw ProtocolError("remaining length longer than four bytes");
    }
    if (header >= data.size()) {
      return false;
    }
    const std::uint8_t digit = byte_at(data, header++);
    remaining += (digit & 0x7F) * multiplier;
    if ((digit & 0x80) == 0) {
      break;
    }
  }
  if (remaining > MAX_REMAINING_LENGTH) {
    throw ProtocolError("remaining length out of range");
  }
  const auto type = static_cast<PacketType>(first >> 4);
  const std::uint8_t flags = first & 0x0F;
  const std::size_t total = header + remaining;

  Packet packet;
  packet.type = type;
  packet.flags = flags;
  // Only a PUBLISH is allowed past the limit; any other oversized type throws.
  if (total > max_packet_size) {
    if (type != PacketType::PUBLISH) {
      throw ProtocolError(describe(type) + " of " + std::to_string(total) +
                          " bytes above the limit");
    }
    // Keep the packet's identifier for its acknowledgement; drop the rest as it arrives.
    const std::size_t wanted = std::min<std::size_t>(remaining, 2 + 65535 + 2);
    // Waits until the topic length, and then the whole head, are buffered. The head is capped by
    // remaining, so a short packet makes the check throw instead of reading past its end.
    if (data.size() < header + 2) {
      return false;
    }
    const std::size_t topic_size = u16_at(data, header);
    const std::size_t head = std::min(wanted, 2 + topic_size + (((flags >> 1) & 3) > 0 ? 2 : 0));
    if (data.size() < header + head) {
      return false;
    }
    check_publish_head(data.substr(header, head), flags, packet, false);
    packet.oversized = true;
    out.push_back(std::move(packet));
    // If the whole packet is already buffered, skip becomes 0 and any following packets stay in
    // pending. Otherwise all of pending is dropped and skip counts the bytes still to come: 100 of
    // 20013 buffered leaves skip at 19913.
    const std::size_t available = std::min(total, data.size());
    skip = total - available;
    pending.erase(0, available);
    return true;
  }
  if (data.size() < total) {
    return false;
  }
  const std::string_view body = data.substr(header, remaining);
  switch (type) {
    case PacketType::CONNACK:
      // Only the session-present bit may be set in the first CONNACK byte; the second byte is the
      // return code, kept for the caller.
      if (flags != 0 || remaining != 2 || (byte_at(body, 0) & 0xFE) != 0) {
        throw ProtocolError("malformed CONNACK");
      }
      packet.session_present = (byte_at(body, 0) & 1) != 0;
      packet.return_code = byte_at(body, 1);
      break;
    case PacketType::PUBLISH: {
      const std::size_t head = check_publish_head(body, flags, packet, true);
      packet.payload.assign(body.substr(head));
      break;
    }
    case PacketType::PUBACK:
    case PacketType::PUBREC:
    case PacketType::PUBREL:
    case PacketType::PUBCOMP:
    case PacketType::UNSUBACK:
      // PUBREL must carry flags 2 and the others flags 0; each of these packets is just a packet
      // identifier.
      if (flags != required_flags(type) || remaining != 2) {
        throw ProtocolError("malformed " + describe(type));
      }
      packet.packet_id = u16_at(body, 0);
      break;
    case PacketType::SUBACK:
      if (flags != 0 || remaining < 3) {
        throw ProtocolError("malformed SUBACK");
      }
      packet.packet_id = u16_at(body, 0);
      // Every return code must be 0, 1, 2 or 0x80, but only the first one is kept, which fits
      // encode_subscribe sending a single filter.
      for (std::size_t i = 2; i < remaining; ++i) {
        const std::uint8_t code = byte_at(body, i);
        if (code > 2 && code != 0x80) {
          throw ProtocolError("SUBACK with return code " + std::to_string(code));
        }
      }
      packet.return_code = byte_at(body, 2);
      break;
    case PacketType::PINGRESP:
      if (flags != 0 || remaining != 0) {
        throw ProtocolError("malformed PINGRESP");
      }
      break;
    // Types a client should never receive, such as CONNECT or SUBSCRIBE, and the types 0 and 15
    // are refused.
    default:
      throw ProtocolError("unexpected " + describe(type) + " from the broker");
  }
  out.push_back(std::move(packet));
  // Pending is trimmed only after a packet decodes, so a throw leaves its bytes in place.
  pending.erase(0, total);
  return true;
}

// Counts the packet identifier, since encode_publish always sends QoS 1. For a topic of 1 byte and
// a payload of 300, the remaining length is 305, the length field takes two bytes and the total is
// 308.
std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size) {
  const std::size_t remaining = 2 + topic_size + 2 + payload_size;
  return 1 + length_field_size(remaining) + remaining;
}

std::size_t subscribe_packet_size(std::size_t filter_size) {
  const std::size_t remaining = 2 + 2 + filter_size + 1;
  return 1 + length_field_size(remaining) + remaining;
}

// The remaining length is 10 for the protocol name, level, flags and keepalive, plus 2 for the
// client identifier's length prefix and the identifier itself; client "id" gives 14.
std::string encode_connect(std::string_view client_id, std::uint16_t keepalive) {
  std::string out;
  put_header(out, 0x10, 10 + 2 + client_id.size());
  put_text(out, "MQTT");
  out.push_back(4);     // protocol level 3.1.1
  out.push_back(0x02);  // clean session
  put_u16(out, keepalive);
  put_text(out, client_id);
  return out;
}

// The first byte 0x32 is PUBLISH at QoS 1, and retain sets bit 0.
std::string encode_publish(std::string_view topic, std::string_view payload,
                           std::uint16_t packet_id, bool retain) {
  std::string out;
  out.reserve(publish_packet_size(topic.size(), payload.size()));
  put_header(out, static_cast<std::uint8_t>(0x32 | (retain ? 1 : 0)),
             2 + topic.size() + 2 + payload.size());
  put_text(out, topic);
  put_u16(out, packet_id);
  out.append(payload);
  return out;
}

std::string encode_subscribe(std::uint16_t packet_id, std::string_view filter) {
  std::string out;
  // SUBSCRIBE must carry flags 2, hence 0x82; the last byte requests QoS 1 for the single filter.
  put_header(out, 0x82, 2 + 2 + filter.size() + 1);
  put_u16(out, packet_id);
  put_text(out, filter);
  out.push_back(1);
  return out;
}

std::string encode_unsubscribe(std::uint16_t packet_id, std::string_view filter) {
  std::string out;
  // UNSUBSCRIBE likewise carries flags 2 and has no QoS byte.
  put_header(out, 0xA2, 2 + 2 + filter.size());
  put_u16(out, packet_id);
  put_text(out, filter);
  return out;
}

std::string encode_puback(std::uint16_t packet_id) {
  std::string out;
  put_header(out, 0x40, 2);
  put_u16(out, packet_id);
  return out;
}

// PINGREQ and DISCONNECT have no variable header, so each is just a type byte and a zero length.
std::string encode_pingreq() { return std::string("\xC0\x00", 2); }

std::string encode_disconnect() { return std::string("\xE0\x00", 2); }

}  // namespace kxltbox::mqtt
