#include "kx/oxa/crc32.hpp"

namespace kx::oxa {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i;
    for (int round = 0; round < 8; ++round) {
      value = (value & 1u) ? (value >> 1) ^ POLYNOMIAL : value >> 1;
    }
    table[i] = value;
  }
  return table;
}

// Long blocks run as four lanes of equal length, each its own chain of look-ups (one per byte,
// so the processor overlaps them); the lanes' CRCs are then joined. Shorter blocks go byte by
// byte.
constexpr unsigned int LANES = 4;
constexpr unsigned int MIN_LANE_LENGTH = 256;

// a times b modulo the polynomial, both in the reflected bit order of the register.
std::uint32_t MultiplyModulo(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) {
      product ^= b;
    }
    b = (b & 1u) ? (b >> 1) ^ POLYNOMIAL : b >> 1;
  }
  return product;
}

// x to the power 8 * bytes modulo the polynomial: the factor that moves a CRC past that many bytes.
std::uint32_t ShiftFactor(std::uint32_t bytes) {
  std::uint32_t result = 1u << 31;  // x^0
  std::uint32_t square = 1u << 23;  // x^8
  for (; bytes != 0; bytes >>= 1) {
    if (bytes & 1u) {
      result = MultiplyModulo(square, result);
    }
    square = MultiplyModulo(square, square);
  }
  return result;
}

inline std::uint32_t Step(const std::array<std::uint32_t, 256>& table, std::uint32_t crc, unsigned char byte) {
  return table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

}  // namespace

const std::array<std::uint32_t, 256> CIEEE8023CRC32::m_CRC32Table = MakeTable();

void CIEEE8023CRC32::ResetCRC() { m_Register = 0xFFFFFFFFu; }

std::uint32_t CIEEE8023CRC32::GetCRC() { return ~m_Register; }

void CIEEE8023CRC32::Append(unsigned char value) { AppendBlock(&value, 1); }

void CIEEE8023CRC32::AppendBlock(const unsigned char* data, unsigned int length) {
  const auto& table = m_CRC32Table;
  std::uint32_t crc = m_Register;
  unsigned int done = 0;
  if (length >= LANES * MIN_LANE_LENGTH) {
    const unsigned int lane = length / LANES;
    const unsigned char* p0 = data;
    const unsigned char* p1 = data + lane;
    const unsigned char* p2 = data + 2 * lane;
    const unsigned char* p3 = data + 3 * lane;
    std::uint32_t r1 = 0xFFFFFFFFu;
    std::uint32_t r2 = 0xFFFFFFFFu;
    std::uint32_t r3 = 0xFFFFFFFFu;
    for (unsigned int i = 0; i < lane; ++i) {
      crc = Step(table, crc, p0[i]);
      r1 = Step(table, r1, p1[i]);
      r2 = Step(table, r2, p2[i]);
      r3 = Step(table, r3, p3[i]);
    }
    // CRC(A B) = CRC(A) x^(8|B|) + CRC(B) for CRCs with the initial and final inversion.
    const std::uint32_t factor = ShiftFactor(lane);
    std::uint32_t joined = ~crc;
    joined = MultiplyModulo(factor, joined) ^ ~r1;
    joined = MultiplyModulo(factor, joined) ^ ~r2;
    joined = MultiplyModulo(factor, joined) ^ ~r3;
    crc = ~joined;
    done = LANES * lane;
  }
  for (unsigned int i = done; i < length; ++i) {
    crc = Step(table, crc, data[i]);
  }
  m_Register = crc;
}

}  // namespace kx::oxa
