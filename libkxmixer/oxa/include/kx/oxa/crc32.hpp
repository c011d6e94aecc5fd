#pragma once

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF),
// table-driven with one look-up per byte.

#include <array>
#include <cstdint>

namespace kx::oxa {

class ICRC32 {
public:
  virtual ~ICRC32() = default;
  // Starts a new CRC: the register becomes 0xFFFFFFFF.
  virtual void ResetCRC() = 0;
  // CRC of the bytes appended since the last reset; the register is left as it is.
  virtual std::uint32_t GetCRC() = 0;
  // Appends one byte (through AppendBlock).
  virtual void Append(unsigned char value) = 0;
  // Appends length bytes from data; a length of 0 changes nothing.
  virtual void AppendBlock(const unsigned char* data, unsigned int length) = 0;
};

class CIEEE8023CRC32 : public ICRC32 {
public:
  void ResetCRC() override;
  std::uint32_t GetCRC() override;
  void Append(unsigned char value) override;
  void AppendBlock(const unsigned char* data, unsigned int length) override;

  static const std::array<std::uint32_t, 256> m_CRC32Table;

private:
  std::uint32_t m_Register = 0xFFFFFFFFu;
};

}  // namespace kx::oxa
