#include "kx/oxa/crc32.hpp"

namespace kx::oxa {

namespace {

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int round = 0; round < 8; ++round) {
      value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

}  // namespace

const std::array<std::uint32_t, 256> CIEEE8023CRC32::m_CRC32Table = MakeTable();

void CIEEE8023CRC32::ResetCRC() { m_Register = 0xFFFFFFFFu; }

std::uint32_t CIEEE8023CRC32::GetCRC() { return ~m_Register; }

void CIEEE8023CRC32::Append(unsigned char value) { AppendBlock(&value, 1); }

void CIEEE8023CRC32::AppendBlock(const unsigned char* data, unsigned int length) {
  std::uint32_t crc = m_Register;
  for (unsigned int i = 0; i < length; ++i) {
    crc = m_CRC32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  m_Register = crc;
}

}  // namespace kx::oxa
