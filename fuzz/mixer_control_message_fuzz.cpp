// The link's 16-byte control message against its wire layout read by hand: marker 0x3C, stream
// ID, length, sequence, type, data CRC (little-endian), and the bit-by-bit CRC-32 of bytes 1 to
// 11. Any bytes read with the code and the fields the layout gives; the fields taken from the
// bytes write the message the layout gives, with its header CRC.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crc32_bitwise.hpp"
#include "fuzz_check.hpp"
#include "kx/oxa/multistream.hpp"

namespace mixer_control_message_fuzz {

namespace {

using namespace kx::oxa;
using kx::fuzz::check;

std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_le32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

}  // namespace

KX_FUZZ_TARGET(mixer_control_message) {
  CIEEE8023CRC32 crc;
  unsigned char input[32] = {};
  const int length = size > sizeof input ? static_cast<int>(sizeof input) : static_cast<int>(size);
  std::memcpy(input, data, static_cast<std::size_t>(length));

  CMultiStreamControlMessage message;
  message.Create(&crc);
  message.m_StreamID = 0xA5A5A5A5u;
  const std::uint32_t code = CArchive::DeserializeFromBuffer(message, input, length);
  if (length >= 1 && input[0] != CMultiStreamControlMessage::MARKER) {
    check(code == 5, "a wrong marker gives 5");
    check(message.m_StreamID == 0xA5A5A5A5u, "a wrong marker leaves the fields");
  } else if (length < CMultiStreamControlMessage::WIRE_SIZE) {
    check(code == 4, "a short message gives 4");
  } else {
    check(message.m_StreamID == le32(input + 1) && message.m_Length == input[5] && message.m_Sequence == input[6] &&
              message.m_Type == input[7] && message.m_DataCRC == le32(input + 8),
          "the fields at their offsets");
    check(code == (kx::fuzz::crc32_bitwise(input + 1, 11) == le32(input + 12) ? 0u : 6u),
          "0 exactly for the CRC-32 of bytes 1 to 11, else 6");
  }

  // Writing: fields from the input's bytes (whatever their code), the layout built by hand.
  CMultiStreamControlMessage sent;
  sent.Create(&crc);
  sent.m_StreamID = le32(input + 16);
  sent.m_Length = input[20];
  sent.m_Sequence = input[21];
  sent.m_Type = input[22];
  sent.m_DataCRC = le32(input + 23);
  unsigned char expected[16] = {CMultiStreamControlMessage::MARKER};
  put_le32(expected + 1, sent.m_StreamID);
  expected[5] = sent.m_Length;
  expected[6] = sent.m_Sequence;
  expected[7] = sent.m_Type;
  put_le32(expected + 8, sent.m_DataCRC);
  put_le32(expected + 12, kx::fuzz::crc32_bitwise(expected + 1, 11));
  check(sent.CalculateCRC32() == le32(expected + 12), "the header CRC of the fields");
  unsigned char output[20];
  std::memset(output, 0xEE, sizeof output);
  int written = 0;
  check(CArchive::SerializeToBuffer(sent, output, static_cast<int>(sizeof output), &written) == 0 && written == 16, "written");
  check(std::memcmp(output, expected, 16) == 0 && output[16] == 0xEE, "the layout written");
  return 0;
}

}  // namespace mixer_control_message_fuzz
