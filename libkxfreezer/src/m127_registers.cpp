/*
 * Packs text into 16-bit registers and back, two bytes per register with the high byte first, and
 * reads 32-bit second counts that are split into a high and a low register.
 */
#include "kx/device/freezer/m127_registers.hpp"

#include <limits>

namespace kx::device::freezer::M127 {

// A register of 0x4142 yields "AB". With stop_at_nul the first zero byte ends the text, even when
// it is the low byte of a register; without it, zero bytes are kept.
std::string text_from_registers(const std::uint16_t* values, std::size_t count, bool stop_at_nul) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    for (const char c : {static_cast<char>(values[i] >> 8), static_cast<char>(values[i] & 0xFF)}) {
      if (stop_at_nul && c == '\0') return text;
      text += c;
    }
  }
  return text;
}

std::vector<std::uint16_t> registers_from_text(const std::string& text, std::size_t count) {
  std::vector<std::uint16_t> values(count, 0);
  for (std::size_t i = 0; i < count * 2 && i < text.size(); ++i) {
    const auto byte = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i]));
    // "ABC" packed into two registers gives 0x4142, 0x4300; any text beyond count*2 bytes is
    // dropped.
    values[i / 2] = static_cast<std::uint16_t>(values[i / 2] | (i % 2 == 0 ? byte << 8 : byte));
  }
  return values;
}

std::chrono::seconds seconds_from_registers(std::uint16_t high, std::uint16_t low) {
  return std::chrono::seconds((static_cast<std::uint32_t>(high) << 16) | low);
}

std::chrono::seconds signed_duration_from_registers(std::uint16_t high, std::uint16_t low) {
  const auto value = static_cast<std::int32_t>((static_cast<std::uint32_t>(high) << 16) | low);
  // High 1 and low 2 give 65538 s; a high register of 0x8000 or more reads as negative and yields
  // seconds::max().
  if (value < 0) return std::chrono::seconds::max();
  return std::chrono::seconds(value);
}

}  // namespace kx::device::freezer::M127
