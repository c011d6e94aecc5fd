#include "kx/device/incubator/t24k_codec.hpp"

#include <cstdio>
#include <stdexcept>

#include "kx/device/serial/register_accessors.hpp"

namespace kx::device::incubator::t24k {

namespace {

constexpr std::uint8_t read_function = 3;
constexpr std::uint8_t write_function = 16;

void put16(std::vector<std::uint8_t>& frame, std::uint16_t value) {
  frame.push_back(static_cast<std::uint8_t>(value >> 8));
  frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void put_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::uint16_t get16(const std::uint8_t* data) {
  return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

bool crc_ok(const std::uint8_t* data, std::size_t length) {
  const std::uint16_t crc = crc16(data, length - 2);
  return data[length - 2] == (crc & 0xFF) && data[length - 1] == (crc >> 8);
}

/// Length and the checks every response shares; status incomplete until the frame is whole.
FrameResult frame_of(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                     std::uint8_t function) {
  FrameResult result;
  if (size < 2) return result;
  if (data[1] == (function | 0x80)) {
    result.length = 5;
  } else if (data[1] == function && function == read_function) {
    if (size < 3) return result;
    result.length = 3 + static_cast<std::size_t>(data[2]) + 2;
  } else if (data[1] == function && function == write_function) {
    result.length = 8;
  } else {
    result.status = FrameStatus::bad_data;
    result.length = size;
    return result;
  }
  if (size < result.length) {
    result.length = 0;
    return result;
  }
  if (!crc_ok(data, result.length)) {
    result.status = FrameStatus::bad_crc;
  } else if (data[0] != slave) {
    result.status = FrameStatus::bad_slave;
  } else if (data[1] & 0x80) {
    result.status = FrameStatus::exception;
    result.exception_code = data[2];
  } else {
    result.status = FrameStatus::ok;
  }
  return result;
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::vector<std::uint8_t> read_request(std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, read_function};
  put16(frame, address);
  put16(frame, count);
  put_crc(frame);
  return frame;
}

std::vector<std::uint8_t> write_request(std::uint8_t slave, std::uint16_t address,
                                        const std::uint16_t* values, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, write_function};
  put16(frame, address);
  put16(frame, count);
  frame.push_back(static_cast<std::uint8_t>(count * 2));
  for (std::uint16_t i = 0; i < count; ++i) put16(frame, values[i]);
  put_crc(frame);
  return frame;
}

FrameResult decode_read_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                 std::uint16_t count, std::uint16_t* values) {
  FrameResult result = frame_of(data, size, slave, read_function);
  if (result.status != FrameStatus::ok) return result;
  if (data[2] != count * 2) {
    result.status = FrameStatus::bad_data;
    return result;
  }
  for (std::uint16_t i = 0; i < count; ++i) values[i] = get16(data + 3 + 2 * i);
  return result;
}

FrameResult decode_write_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                  std::uint16_t address, std::uint16_t count) {
  FrameResult result = frame_of(data, size, slave, write_function);
  if (result.status == FrameStatus::ok && (get16(data + 2) != address || get16(data + 4) != count))
    result.status = FrameStatus::bad_data;
  return result;
}

std::string serial_from_code(std::uint32_t n) {
  if (n == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "T24K%c%c%u%05u", static_cast<char>('A' + n % 26),
                static_cast<char>('G' + (n / 26) % 12), static_cast<unsigned>((n / 312) % 10),
                static_cast<unsigned>((n / 3120) % 100000));
  return text;
}

std::uint32_t code_from_serial(const std::string& serial) {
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
  return (first << 16) | (second & 0xFFFFU);
}

namespace {
bool bit(std::uint16_t bits, int n) { return ((bits >> n) & 1U) != 0; }
}  // namespace

AlarmState temperature_alarm(std::uint16_t bits) {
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
  std::snprintf(text, sizeof text, "%.2f %.2f", static_cast<double>(first), static_cast<double>(second));
  return text;
}

std::int16_t timer_minutes(float value) {
  return static_cast<std::int16_t>(registers::saturate_to_int(value));
}

}  // namespace kx::device::incubator::t24k
