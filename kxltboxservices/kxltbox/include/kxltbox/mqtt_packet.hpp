#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

/// The MQTT 3.1.1 packets of the lightweight client: encoders for what it sends and a stream
/// decoder for what a broker sends. No I/O.
namespace kxltbox::mqtt {

/// Largest packet, fixed header included, sent or delivered in either direction.
inline constexpr std::size_t MAX_PACKET_SIZE = 10240;

enum class PacketType : std::uint8_t {
  CONNECT = 1,
  CONNACK = 2,
  PUBLISH = 3,
  PUBACK = 4,
  PUBREC = 5,
  PUBREL = 6,
  PUBCOMP = 7,
  SUBSCRIBE = 8,
  SUBACK = 9,
  UNSUBSCRIBE = 10,
  UNSUBACK = 11,
  PINGREQ = 12,
  PINGRESP = 13,
  DISCONNECT = 14,
};

/// One packet received from a broker.
struct Packet {
  PacketType type = PacketType::PINGRESP;
  std::uint8_t flags = 0;          // low four bits of the fixed header
  std::uint16_t packet_id = 0;     // PUBLISH with QoS above 0, PUBACK, PUBREC/REL/COMP, SUBACK, UNSUBACK
  std::string topic;               // PUBLISH
  std::string payload;             // PUBLISH
  std::uint8_t return_code = 0;    // CONNACK; the first return code of SUBACK
  bool session_present = false;    // CONNACK
  bool oversized = false;          // PUBLISH above the size limit: topic and payload are not kept

  int qos() const { return (flags >> 1) & 3; }
  bool retain() const { return (flags & 1) != 0; }
};

/// A byte stream that is no valid sequence of broker packets.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Splits the byte stream of one broker connection into packets.
class PacketDecoder {
 public:
  /// Packets larger than max_packet_size are refused, except PUBLISH packets, which are
  /// reported with oversized set and their content skipped.
  explicit PacketDecoder(std::size_t max_packet_size = MAX_PACKET_SIZE);

  /// Takes the next bytes of the stream and appends every packet they complete to out.
  /// Throws ProtocolError for malformed input; the decoder must not be fed again after that.
  void feed(std::string_view bytes, std::vector<Packet>& out);

 private:
  bool decode_next(std::vector<Packet>& out);

  std::size_t max_packet_size;
  std::string pending;
  std::size_t skip = 0;  // bytes of an oversized packet still to be dropped
};

/// Size of the QoS 1 PUBLISH packet of a topic and payload of these sizes.
std::size_t publish_packet_size(std::size_t topic_size, std::size_t payload_size);
/// Size of the SUBSCRIBE or UNSUBSCRIBE packet of one filter of this size.
std::size_t subscribe_packet_size(std::size_t filter_size);

/// CONNECT with clean session, no credentials, no will.
std::string encode_connect(std::string_view client_id, std::uint16_t keepalive);
/// PUBLISH at QoS 1 with the duplicate flag off.
std::string encode_publish(std::string_view topic, std::string_view payload,
                           std::uint16_t packet_id, bool retain);
/// SUBSCRIBE of one filter at QoS 1.
std::string encode_subscribe(std::uint16_t packet_id, std::string_view filter);
std::string encode_unsubscribe(std::uint16_t packet_id, std::string_view filter);
std::string encode_puback(std::uint16_t packet_id);
std::string encode_pingreq();
std::string encode_disconnect();

}  // namespace kxltbox::mqtt
