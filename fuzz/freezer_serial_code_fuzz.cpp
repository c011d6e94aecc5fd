// Freezer serial codes: decoding never throws; a decoded serial number encodes again to the
// value it came from (without the type), and any encodable serial gives a decodable code.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/freezer/serial_number_encoder.hpp"

namespace freezer_serial_code_fuzz {

using kx::device::freezer::DEVICE_TYPES;
using E = kx::device::freezer::SerialNumberEncoder;

KX_FUZZ_TARGET(freezer_serial_code) {
  const std::string text = kx::fuzz::text_of(data, size);
  const std::string serial = E::decode_base64_to_serial_number(text);
  const std::string type = E::decode_base64_to_device_type(text);
  kx::fuzz::check(serial.empty() == type.empty(), "serial and type decode alike");
  if (!serial.empty()) {
    kx::fuzz::check(serial.size() == 12, "serial of twelve characters");
    const std::string bare = serial[4] >= 'A' && serial[4] <= 'Z' ? serial.substr(4) : serial;
    const std::string padded = bare.size() == 8 ? "XXXX" + bare : bare;
    const std::uint64_t value = E::encode_serial_number_to_binary(padded);
    const std::string again = E::decode_binary_to_serial_number(value, false);
    kx::fuzz::check(again == bare, "serial round trip");
  }
  if (size > 0) {
    try {
      const std::string code =
          E::encode_serial_number_to_base64(text.substr(1), static_cast<DEVICE_TYPES>(data[0] % 21));
      kx::fuzz::check(code.size() == 6 && !E::decode_base64_to_serial_number(code).empty(), "encoded code decodes");
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
  }
  return 0;
}

}  // namespace freezer_serial_code_fuzz
