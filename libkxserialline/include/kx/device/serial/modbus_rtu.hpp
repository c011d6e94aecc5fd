#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// Modbus RTU frames of functions 3 (read holding registers) and 16 (write multiple registers),
/// for both ends of a link; no I/O.
namespace kx::device::rtu {

constexpr std::uint8_t read_function = 3;
constexpr std::uint8_t write_function = 16;
/// Registers one request may read (function 3) or write (function 16).
constexpr std::uint16_t max_read_count = 125;
constexpr std::uint16_t max_write_count = 123;

/// CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF); sent low byte first.
inline std::uint16_t crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

namespace detail {

inline void put16(std::vector<std::uint8_t>& frame, std::uint16_t value) {
  frame.push_back(static_cast<std::uint8_t>(value >> 8));
  frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline void put_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

inline std::uint16_t get16(const std::uint8_t* data) {
  return static_cast<std::uint16_t>((data[0] << 8) | data[1]);
}

/// Whether the last two of length bytes are the CRC of the ones before; length >= 2.
inline bool crc_ok(const std::uint8_t* data, std::size_t length) {
  const std::uint16_t crc = crc16(data, length - 2);
  return data[length - 2] == (crc & 0xFF) && data[length - 1] == (crc >> 8);
}

}  // namespace detail

/// Function 3, Read Holding Registers.
inline std::vector<std::uint8_t> read_request(std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, read_function};
  detail::put16(frame, address);
  detail::put16(frame, count);
  detail::put_crc(frame);
  return frame;
}

/// Function 16, Write Multiple Registers.
inline std::vector<std::uint8_t> write_request(std::uint8_t slave, std::uint16_t address,
                                               const std::uint16_t* values, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, write_function};
  detail::put16(frame, address);
  detail::put16(frame, count);
  frame.push_back(static_cast<std::uint8_t>(count * 2));
  for (std::uint16_t i = 0; i < count; ++i) detail::put16(frame, values[i]);
  detail::put_crc(frame);
  return frame;
}

/// How a frame was judged.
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

namespace detail {

/// Length and the checks every response shares; status incomplete until the frame is whole.
inline FrameResult response_frame(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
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

}  // namespace detail

/// Judges the bytes received for a request of function 3 (count registers); on ok the
/// registers are stored in values (count of them).
inline FrameResult decode_read_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                        std::uint16_t count, std::uint16_t* values) {
  FrameResult result = detail::response_frame(data, size, slave, read_function);
  if (result.status != FrameStatus::ok) return result;
  if (data[2] != count * 2) {
    result.status = FrameStatus::bad_data;
    return result;
  }
  for (std::uint16_t i = 0; i < count; ++i) values[i] = detail::get16(data + 3 + 2 * i);
  return result;
}

/// Judges the bytes received for a request of function 16.
inline FrameResult decode_write_response(const std::uint8_t* data, std::size_t size, std::uint8_t slave,
                                         std::uint16_t address, std::uint16_t count) {
  FrameResult result = detail::response_frame(data, size, slave, write_function);
  if (result.status == FrameStatus::ok &&
      (detail::get16(data + 2) != address || detail::get16(data + 4) != count))
    result.status = FrameStatus::bad_data;
  return result;
}

/// A request as the slave end receives it.
struct Request {
  std::uint8_t slave = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  std::uint16_t count = 0;
  /// Function 16: the registers to write (count of them).
  std::vector<std::uint16_t> values;
};

/// Judges received bytes as a request of function 3 or 16 (any slave address). bad_data: another
/// function, a count of 0 or above the function's limit, or a byte count that is not twice it.
inline FrameResult decode_request(const std::uint8_t* data, std::size_t size, Request& request) {
  FrameResult result;
  if (size < 2) return result;
  if (data[1] == read_function) {
    result.length = 8;
  } else if (data[1] == write_function) {
    if (size < 7) return result;
    result.length = 7 + static_cast<std::size_t>(data[6]) + 2;
  } else {
    result.status = FrameStatus::bad_data;
    result.length = size;
    return result;
  }
  if (size < result.length) {
    result.length = 0;
    return result;
  }
  if (!detail::crc_ok(data, result.length)) {
    result.status = FrameStatus::bad_crc;
    return result;
  }
  request.slave = data[0];
  request.function = data[1];
  request.address = detail::get16(data + 2);
  request.count = detail::get16(data + 4);
  request.values.clear();
  const std::uint16_t limit = request.function == read_function ? max_read_count : max_write_count;
  if (request.count == 0 || request.count > limit ||
      (request.function == write_function && data[6] != request.count * 2)) {
    result.status = FrameStatus::bad_data;
    return result;
  }
  if (request.function == write_function)
    for (std::uint16_t i = 0; i < request.count; ++i) request.values.push_back(detail::get16(data + 7 + 2 * i));
  result.status = FrameStatus::ok;
  return result;
}

/// The slave's answer to function 3: the count registers of values.
inline std::vector<std::uint8_t> read_response(std::uint8_t slave, const std::uint16_t* values, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, read_function, static_cast<std::uint8_t>(count * 2)};
  for (std::uint16_t i = 0; i < count; ++i) detail::put16(frame, values[i]);
  detail::put_crc(frame);
  return frame;
}

/// The slave's answer to function 16: the echoed address and count.
inline std::vector<std::uint8_t> write_response(std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
  std::vector<std::uint8_t> frame{slave, write_function};
  detail::put16(frame, address);
  detail::put16(frame, count);
  detail::put_crc(frame);
  return frame;
}

/// An exception response (code 2: illegal data address).
inline std::vector<std::uint8_t> exception_response(std::uint8_t slave, std::uint8_t function, std::uint8_t code) {
  std::vector<std::uint8_t> frame{slave, static_cast<std::uint8_t>(function | 0x80), code};
  detail::put_crc(frame);
  return frame;
}

}  // namespace kx::device::rtu
