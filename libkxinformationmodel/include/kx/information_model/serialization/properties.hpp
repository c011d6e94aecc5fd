#pragma once

#include <cstdint>

namespace kx::information_model::serialization {

/// The item and variable properties written and read as JSON. Callers combine the flags with
/// bitwise or or pass the bit values as plain numbers; bits above IDENTITY are ignored.
class PROPERTIES {
public:
  enum : std::uint32_t {
    DESCRIPTION = 0x1,
    PATTERN_TYPE = 0x2,
    HAS_CHILDREN = 0x4,
    VALUE_TYPE = 0x8,
    VALUE = 0x10,
    TIMESTAMP = 0x20,
    MODIFIED_TIMESTAMP = 0x40,
    QUALITY = 0x80,
    LIMIT = 0x100,
    WRITABLE = 0x200,
    ENGINEERING_UNIT = 0x400,
    RANGE = 0x800,
    DELTA = 0x1000,
    HISTORY_KIND = 0x2000,
    FRACTIONAL_DIGITS = 0x4000,
    DEFAULT_VALUE = 0x8000,
    ON_CHANGED_NAMES = 0x10000,
    HAS_ON_CHANGE = 0x20000,
    IDENTITY = 0x40000,
    ALL = 0x7FFFF,
  };

  constexpr PROPERTIES(std::uint32_t bits = 0) noexcept : bits_(bits) {}

  constexpr operator std::uint32_t() const noexcept { return bits_; }
  /// Whether every bit of flag is set.
  constexpr bool has(std::uint32_t flag) const noexcept { return (bits_ & flag) == flag; }

private:
  std::uint32_t bits_;
};

} // namespace kx::information_model::serialization
