#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kx::device::freezer {

/// The device types a serial code carries (values 0 to 20).
enum class DEVICE_TYPES : std::uint8_t {
  H09 = 0,
  H847 = 1,
  H627 = 2,
  H928 = 3,
  H909 = 4,
  H337 = 5,
  H137 = 6,
  M917 = 7,
  MH337 = 8,
  W09 = 9,
  W474 = 10,
  W637 = 11,
  W247 = 12,
  W207 = 13,
  W949 = 14,
  W969 = 15,
  W917 = 16,
  W177 = 17,
  W189 = 18,
  M917_M914 = 19,
  M227 = 20,
};

/// Converts between a twelve-character serial number with its device type and the six
/// Base64 characters of a B4874 serial code. Decoders never throw; encoders throw only what
/// std::stoi and std::string::substr throw for a serial that does not parse.
class SerialNumberEncoder {
 public:
  static const std::map<DEVICE_TYPES, std::string> DEVICE_NAME;
  static const std::map<DEVICE_TYPES, std::string> DEVICE_CODES;

  /// The four-character device code of the type, "XXXX" when it has none.
  static std::string get_device_code(unsigned char type);
  static unsigned char reverse_bits(unsigned char value);
  /// The binary value of a numeric (bit 35 set) or lettered serial number, without the type.
  static std::uint64_t encode_serial_number_to_binary(const std::string& serial);
  static std::uint64_t encode_serial_number_to_binary(const std::string& serial, DEVICE_TYPES type);
  static std::string decode_binary_to_serial_number(std::uint64_t value, bool with_device_code);
  /// The six-character serial code.
  static std::string encode_serial_number_to_base64(const std::string& serial, DEVICE_TYPES type);
  /// The serial number of a code; "" when the code is not Base64 or shorter than five bytes.
  static std::string decode_base64_to_serial_number(std::string code);
  /// The type name of a code; "XXXX" for an unknown type, "" when the code cannot be decoded.
  static std::string decode_base64_to_device_type(std::string code);
};

}  // namespace kx::device::freezer
