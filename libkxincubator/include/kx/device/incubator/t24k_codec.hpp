#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kx/device/incubator/incubator.hpp"
#include "kx/device/serial/modbus_rtu.hpp"

/// Modbus RTU frames as the T24k carries them on TCP, its serial code and its alarm bits; no I/O.
namespace kx::device::incubator::t24k {

// The RTU framing is the shared codec's.
using rtu::crc16;
using rtu::decode_read_response;
using rtu::decode_write_response;
using rtu::FrameResult;
using rtu::FrameStatus;
using rtu::read_request;
using rtu::write_request;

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
