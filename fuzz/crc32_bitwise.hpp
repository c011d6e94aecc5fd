#pragma once

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF)
// computed bit by bit: the reference for the framework's table-driven calculator.

#include <cstddef>
#include <cstdint>

namespace kx::fuzz {

/// The CRC of size bytes from data, continuing the CRC of what came before them (0: none).
inline std::uint32_t crc32_bitwise(const unsigned char* data, std::size_t size, std::uint32_t before = 0) {
  std::uint32_t crc = ~before;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return ~crc;
}

}  // namespace kx::fuzz
