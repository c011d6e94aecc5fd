/*
 * Converts T24K device data: an integer code to and from its serial-number text, two register
 * values into one 32-bit code, alarm bit words into AlarmState values, two version floats into
 * text, and a register float into a minute count. Register floats pass through
 * registers::saturate_to_int before any integer cast.
 */
#include "kx/device/incubator/t24k_codec.hpp"

#include <cstdio>
#include <stdexcept>

#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::incubator::t24k {

std::string serial_from_code(std::uint32_t n) {
  // Code 0 gives an empty string. Otherwise the code is written in mixed radix, lowest place
  // first: a letter from 'A' (26 values), a letter from 'G' (12 values), one decimal digit, then
  // five digits. Example: 1000 is 12 + 26*2 + 312*3, giving "T24KMI300000".
  if (n == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "T24K%c%c%u%05u", static_cast<char>('A' + n % 26),
                static_cast<char>('G' + (n / 26) % 12), static_cast<unsigned>((n / 312) % 10),
                static_cast<unsigned>((n / 3120) % 100000));
  return text;
}

std::uint32_t code_from_serial(const std::string& serial) {
  // Only the length and positions 4 to 11 are read; the first four characters are not compared.
  // This inverts serial_from_code for codes below 312000000, where the five-digit part does not
  // wrap, so "T24KMI300000" gives 12 + 52 + 936 = 1000. stoi throws on a non-digit.
  if (serial.size() < 12) throw std::invalid_argument("The serial number must have 12 characters");
  const std::uint32_t first = static_cast<std::uint32_t>(serial[4] - 'A');
  const std::uint32_t second = static_cast<std::uint32_t>(serial[5] - 'G');
  const std::uint32_t digit = static_cast<std::uint32_t>(std::stoi(serial.substr(6, 1)));
  const std::uint32_t number = static_cast<std::uint32_t>(std::stoi(serial.substr(7, 5)));
  return first + 26 * second + 312 * digit + 3120 * number;
}

std::uint32_t code_from_registers(float high, float low) {
  const auto first = static_cast<std::uint32_t>(registers::saturate_to_int(high));
  const auto second = static_cast<std::uint32_t>(registers::saturate_to_int(low));
  // The high register goes in the upper 16 bits and the low 16 bits of the low register below it:
  // if they saturate to 1 and 2, the code is 0x00010002 (65538).
  return (first << 16) | (second & 0xFFFFU);
}

namespace {
bool bit(std::uint16_t bits, int n) { return ((bits >> n) & 1U) != 0; }
}  // namespace

AlarmState temperature_alarm(std::uint16_t bits) {
  // The first set bit wins, checked from the most severe, so bits 15 and 0 together report fault;
  // the Orlenta decoder checks in the opposite order.
  if (bit(bits, 15)) return AlarmState::fault;
  if (bit(bits, 11)) return AlarmState::sensor_error;
  if (bit(bits, 1)) return AlarmState::high;
  if (bit(bits, 0)) return AlarmState::low;
  return AlarmState::none;
}

AlarmState co2_alarm(std::uint16_t bits) {
  if (bit(bits, 12)) return AlarmState::sensor_error;
  if (bit(bits, 3)) return AlarmState::high;
  if (bit(bits, 2)) return AlarmState::low;
  if (bit(bits, 5)) return AlarmState::fault;
  return AlarmState::none;
}

AlarmState agitation_alarm(std::uint16_t bits) {
  if (bit(bits, 3)) return AlarmState::low;
  if (bit(bits, 4)) return AlarmState::high;
  if (bit(bits, 5)) return AlarmState::fault;
  return AlarmState::none;
}

std::string version_text(float first, float second) {
  char text[128];
  // Prints two decimals each, separated by a space: 1.5 and 2 give "1.50 2.00".
  std::snprintf(text, sizeof text, "%.2f %.2f", static_cast<double>(first), static_cast<double>(second));
  return text;
}

std::int16_t timer_minutes(float value) {
  return static_cast<std::int16_t>(registers::saturate_to_int(value));
}

}  // namespace kx::device::incubator::t24k
