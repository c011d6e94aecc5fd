// T24k RTU response frames, RTU requests as a slave reads them, CRC, DCBA floats and the serial code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <regex>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/incubator/t24k_codec.hpp"
#include "kx/device/serial/register_accessors.hpp"

namespace incubator_t24k_frame_fuzz {

namespace t24k = kx::device::incubator::t24k;

KX_FUZZ_TARGET(incubator_t24k_frame) {
  std::uint16_t values[125];
  const std::uint16_t count = size > 0 ? static_cast<std::uint16_t>(data[0] % 126) : 1;
  (void)t24k::decode_read_response(data, size, 1, count == 0 ? 1 : count, values);
  (void)t24k::decode_write_response(data, size, 1, 32, 2);
  (void)t24k::crc16(data, size);
  kx::device::rtu::Request request;
  (void)kx::device::rtu::decode_request(data, size, request);
  if (size >= 4) {
    std::uint16_t first, second;
    std::memcpy(&first, data, 2);
    std::memcpy(&second, data + 2, 2);
    const float value = kx::device::registers::float_from_dcba(first, second);
    (void)kx::device::registers::saturate_to_int(value);
    (void)t24k::timer_minutes(value);
    (void)t24k::version_text(value, value);
    (void)t24k::serial_from_code(t24k::code_from_registers(value, value));
  }
  // A frame with its CRC appended (low byte first) checks out as a whole.
  std::vector<std::uint8_t> framed(data, data + size);
  const std::uint16_t crc = t24k::crc16(data, size);
  framed.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  framed.push_back(static_cast<std::uint8_t>(crc >> 8));
  kx::fuzz::check(t24k::crc16(framed.data(), framed.size()) == 0, "a frame with its CRC checks out");
  try {
    const std::string serial(reinterpret_cast<const char*>(data), size);
    const auto code = t24k::code_from_serial(serial);
    // A serial of the device's form is what its code gives back.
    static const std::regex form("T24K[A-Z][G-R][0-9]{6}");
    if (std::regex_match(serial, form)) {
      kx::fuzz::check(t24k::serial_from_code(code) == serial, "a serial's code reads back");
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

}  // namespace incubator_t24k_frame_fuzz
