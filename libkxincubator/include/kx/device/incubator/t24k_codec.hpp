#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kx/device/incubator/incubator.hpp"

/// Modbus RTU frames as the T24k carries them on TCP, its serial code and its alarm bits; no I/O.
namespace kx::device::incubator::t24k {

/// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF); sent low byte first.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size);

/// Function 3, Read Holding Registers.
std::vector<std::uint8_t> read_request(std::uint8_t slave, std::uint16_t address, std::uint16_t count);
/// Function 16, Write Multiple Registers.
std::vector<std::uint8_t> write_request(std::uint8_t slave, std::uint16_t address,
                                        const std::uint16_t* values, std::uint16_t count);

/// How a response frame was judged.
enum class FrameStatus {
  ok,
  /// More bytes are needed before the frame can be judged.
  incomplete,
  bad_crc,
  bad_slave,
  /// Wrong function, byte count, echoed address or count.
  bad_data,
  /// An exception response; exception_code holds its code.
  exception,
};

struct FrameResult {
  FrameStatus status = FrameStatus::incomplete;
  /// Bytes of the frame (when not incomplete).
  std::size_t length = 0;
  std::uint8_t exception_code = 0;
};

/// Judges the bytes received for a request of function 3 (count registers) or 16; on ok,
/// a read's registers are stored in values (count of them).
FrameResult decode_read_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                 std::uint16_t count, std::uint16_t* values);
FrameResult decode_write_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                  std::uint16_t address, std::uint16_t count);

/// "T24K" and the four parts of the serial code n; the empty text for 0.
std::string serial_from_code(std::uint32_t code);
/// The serial code of a serial number; throws std::invalid_argument "The serial number must
/// have 12 characters" for a shorter text, and what std::stoi throws for bad digits.
std::uint32_t code_from_serial(const std::string& serial);
/// The serial code of the two serial registers' floats.
std::uint32_t code_from_registers(float high, float low);

AlarmState temperature_alarm(std::uint16_t bits);
AlarmState co2_alarm(std::uint16_t bits);
AlarmState agitation_alarm(std::uint16_t bits);

/// Two values as fixed-point numbers with two decimals, separated by one blank.
std::string version_text(float first, float second);
/// A timer float in minutes: toward zero, saturated to 32 bits, truncated to 16 bits.
std::int16_t timer_minutes(float value);

}  // namespace kx::device::incubator::t24k
