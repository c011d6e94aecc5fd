#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

/// Typed access to 16-bit device registers over a raw register reader and writer.
namespace kx::device::registers {

/// The float of two registers in the byte order DCBA: the first register holds bytes D and C,
/// the second B and A, of the IEEE 754 value A B C D (1.0f is {0x0000, 0x803F}).
inline float float_from_dcba(std::uint16_t first, std::uint16_t second) {
  const std::uint32_t a = second & 0xFFU;
  const std::uint32_t b = second >> 8;
  const std::uint32_t c = first & 0xFFU;
  const std::uint32_t d = first >> 8;
  const std::uint32_t bits = (a << 24) | (b << 16) | (c << 8) | d;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

/// The two registers of a float in the byte order DCBA; the exact inverse of float_from_dcba.
inline std::array<std::uint16_t, 2> dcba_from_float(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint16_t a = static_cast<std::uint16_t>(bits >> 24);
  const std::uint16_t b = static_cast<std::uint16_t>((bits >> 16) & 0xFFU);
  const std::uint16_t c = static_cast<std::uint16_t>((bits >> 8) & 0xFFU);
  const std::uint16_t d = static_cast<std::uint16_t>(bits & 0xFFU);
  return {static_cast<std::uint16_t>((d << 8) | c), static_cast<std::uint16_t>((b << 8) | a)};
}

/// A float converted toward zero to a 32-bit integer, saturating at its limits; NaN gives 0.
inline std::int32_t saturate_to_int(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

/// Typed register accessors for Derived, which provides
/// readRegister(int address, std::uint16_t* values, int count) and
/// writeRegister(int address, const std::uint16_t* values, int count), each one request.
template <typename Derived>
class RegisterAccessors {
 public:
  /// The low 8 bits of the register.
  std::uint8_t readByte(int address) { return static_cast<std::uint8_t>(readUnsignedShort(address) & 0xFFU); }
  /// True exactly when readByte gives 1.
  bool readBool(int address) { return readByte(address) == 1; }
  std::uint16_t readUnsignedShort(int address) {
    std::uint16_t value = 0;
    self().readRegister(address, &value, 1);
    return value;
  }
  std::int16_t readShort(int address) { return static_cast<std::int16_t>(readUnsignedShort(address)); }
  /// First register as the high 16 bits, second as the low 16 bits.
  std::uint32_t readUnsignedInt(int address) {
    std::uint16_t values[2] = {0, 0};
    self().readRegister(address, values, 2);
    return (static_cast<std::uint32_t>(values[0]) << 16) | values[1];
  }
  std::int32_t readInt(int address) { return static_cast<std::int32_t>(readUnsignedInt(address)); }
  /// A float in the byte order DCBA.
  float readFloat(int address) {
    std::uint16_t values[2] = {0, 0};
    self().readRegister(address, values, 2);
    return float_from_dcba(values[0], values[1]);
  }
  void writeUnsignedShort(int address, std::uint16_t value) { self().writeRegister(address, &value, 1); }
  void writeUnsignedInt(int address, std::uint32_t value) {
    const std::uint16_t values[2] = {static_cast<std::uint16_t>(value >> 16),
                                     static_cast<std::uint16_t>(value & 0xFFFFU)};
    self().writeRegister(address, values, 2);
  }
  void writeFloat(int address, float value) {
    const auto values = dcba_from_float(value);
    self().writeRegister(address, values.data(), 2);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace kx::device::registers
