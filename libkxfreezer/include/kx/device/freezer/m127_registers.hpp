#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The register map of the M127 freezers and the conversions of register values; no I/O.
/// Floats are in the byte order DCBA (kx::device::registers::float_from_dcba).
namespace kx::device::freezer::M127 {

/// A version kept in one register: major in the high byte, minor in the low byte.
class Version {
 public:
  // The members are not named major and minor: <sys/sysmacros.h> defines macros of these names.
  Version(unsigned char major_number, unsigned char minor_number) : high(major_number), low(minor_number) {}
  unsigned char getMajor() const { return high; }
  unsigned char getMinor() const { return low; }
  /// Major, ".", minor in decimal ("3.4").
  std::string toString() const { return std::to_string(high) + "." + std::to_string(low); }
  /// A firmware that keeps the serial number as text: major at least 3 and minor at least 4,
  /// each compared by itself (4.0 is old).
  bool isNewFirmware() const { return high >= 3 && low >= 4; }

 private:
  unsigned char high;
  unsigned char low;
};

inline Version version_from_register(std::uint16_t value) {
  return Version(static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value & 0xFF));
}

/// Two characters per register, the first in the high byte; with stop_at_nul the text ends
/// at the first NUL, otherwise all characters stay.
std::string text_from_registers(const std::uint16_t* values, std::size_t count, bool stop_at_nul);
/// The registers of a text cut or padded with NUL to count × 2 characters.
std::vector<std::uint16_t> registers_from_text(const std::string& text, std::size_t count);
/// Seconds counted by the unsigned 32-bit value (first register high).
std::chrono::seconds seconds_from_registers(std::uint16_t high, std::uint16_t low);
/// Seconds counted by the signed 32-bit value; the largest duration when it is negative.
std::chrono::seconds signed_duration_from_registers(std::uint16_t high, std::uint16_t low);

/// Holding registers of slave 1.
namespace reg {
constexpr int identification = 0x0000;  // 4 registers of text
constexpr int profile_version = 0x0004;
constexpr int firmware_version = 0x0006;
constexpr int hardware_version = 0x0008;
constexpr int serial_code = 0x000A;    // unsigned 32-bit
constexpr int serial_number = 0x000C;  // 6 registers of text
constexpr int chamber_temperature = 0x0CE0;
constexpr int battery_value = 0x0CE6;
constexpr int ambient_temperature = 0x0CEA;
constexpr int chamber_alarm_state = 0x1140;
constexpr int ambient_alarm_state = 0x1145;
constexpr int alarm_delay = 0x1160;
constexpr int remote_alarm_delay = 0x1162;
constexpr int chamber_low_alarm = 0x11A0;
constexpr int battery_low_alarm = 0x11A6;
constexpr int ambient_low_alarm = 0x11AA;
constexpr int chamber_low_warn = 0x11E0;
constexpr int battery_low_warn = 0x11E6;
constexpr int ambient_low_warn = 0x11EA;
constexpr int chamber_high_warn = 0x1220;
constexpr int ambient_high_warn = 0x122A;
constexpr int chamber_high_alarm = 0x1260;
constexpr int ambient_high_alarm = 0x126A;
constexpr int chamber_set_point = 0x1900;
constexpr int chamber_state = 0x1A20;
constexpr int low_stage_compressor_state = 0x1A21;
constexpr int high_stage_compressor_state = 0x1A22;
constexpr int battery_state = 0x1A23;
constexpr int mains_supply_state = 0x1A25;
constexpr int fan3_state = 0x1A29;
constexpr int fan1_state = 0x1A2A;
constexpr int fan2_state = 0x1A2B;
constexpr int fan4_state = 0x1A2C;
constexpr int system_time = 0x4000;
constexpr int event_id = 0x4002;  // writing 0 acknowledges the current event
constexpr int event_timestamp = 0x4004;
constexpr int event_context = 0x4006;
constexpr int event_code = 0x4008;
constexpr int event_priority = 0x400A;
constexpr int event_visibility = 0x400B;
constexpr int event_value = 0x400C;
constexpr int event_count = 0x400E;
}  // namespace reg

/// A component state that means error.
constexpr std::uint16_t state_error = 2;

}  // namespace kx::device::freezer::M127
