/*
 * Turns freezer serial numbers into a 40-bit value and a six-character code over a base64
 * alphabet, and turns such codes back into a serial number or device name. A lettered serial (a
 * capital letter, then G to R, at positions 4 and 5) is read as letter and digit fields; any other
 * serial is read as numeric fields offset by numeric_flag, and decoding tells the forms apart by
 * whether the value lies below numeric_flag. The device type is added as type times a step per
 * form, above the serial's own fields. The code holds the value's five bytes, each bit-reversed;
 * value_of_code undoes that packing, and DEVICE_NAME and DEVICE_CODES give the type's text, or
 * "XXXX" when the type is unknown.
 */
#include "kx/device/freezer/serial_number_encoder.hpp"

#include <cstdio>
#include <optional>
#include <vector>

namespace kx::device::freezer {

namespace {

constexpr std::uint64_t numeric_flag = 0x800000000ULL;
constexpr std::uint64_t numeric_type_step = 300000000ULL;
constexpr std::uint64_t lettered_type_step = 312000000ULL;
const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // '=' counts as zero bits, so the padding added by value_of_code adds nothing to the value.
  if (c == '=') return 0;
  return -1;
}

/// The 40-bit value of a serial code, or empty when it cannot be decoded.
std::optional<std::uint64_t> value_of_code(std::string code) {
  // A six-character code has remainder 2 and gets one '=', which makes 42 bits: five whole bytes
  // plus two leftover bits. A remainder of 1 can never fill a byte.
  switch (code.size() % 4) {
    case 1: return std::nullopt;
    case 2: code += "="; break;
    case 3: code += "=="; break;
    default: break;
  }
  std::vector<unsigned char> bytes;
  unsigned bits = 0;
  int pending = 0;
  for (char c : code) {
    const int six = sextet(c);
    if (six < 0) return std::nullopt;
    // bits is never cleared; unsigned wrap drops only bits that were already emitted, since a byte
    // needs at most the last 14.
    bits = (bits << 6) | static_cast<unsigned>(six);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes.push_back(static_cast<unsigned char>((bits >> pending) & 0xFFU));
    }
  }
  // Only the first five bytes count; byte i, bit-reversed, becomes bits 8i to 8i+7 of the value.
  if (bytes.size() < 5) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < 5; ++i)
    value |= static_cast<std::uint64_t>(SerialNumberEncoder::reverse_bits(bytes[static_cast<std::size_t>(i)])) << (8 * i);
  return value;
}

std::string digits(std::uint64_t value, int width) {
  char text[32];
  // Zero-pads to width but never cuts, so digits(1, 4) is "0001".
  std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

const std::map<DEVICE_TYPES, std::string> SerialNumberEncoder::DEVICE_NAME = {
    {DEVICE_TYPES::H09, "H09"},    {DEVICE_TYPES::H847, "H847"},  {DEVICE_TYPES::H627, "H627"},
    {DEVICE_TYPES::H928, "H928"},  {DEVICE_TYPES::H909, "H909"},  {DEVICE_TYPES::H337, "H337"},
    {DEVICE_TYPES::H137, "H137"},  {DEVICE_TYPES::M917, "M917"},  {DEVICE_TYPES::MH337, "MH337"},
    {DEVICE_TYPES::W09, "W09"},    {DEVICE_TYPES::W474, "W474"},  {DEVICE_TYPES::W637, "W637"},
    {DEVICE_TYPES::W247, "W247"},  {DEVICE_TYPES::W207, "W207"},  {DEVICE_TYPES::W949, "W949"},
    {DEVICE_TYPES::W969, "W969"},  {DEVICE_TYPES::W917, "W917"},  {DEVICE_TYPES::W177, "W177"},
    {DEVICE_TYPES::W189, "W189"},  {DEVICE_TYPES::M917_M914, "M917"}, {DEVICE_TYPES::M227, "M227"},
};

const std::map<DEVICE_TYPES, std::string> SerialNumberEncoder::DEVICE_CODES = {
    {DEVICE_TYPES::H627, "M627"},  {DEVICE_TYPES::H909, "M909"},  {DEVICE_TYPES::H337, "M337"},
    {DEVICE_TYPES::H137, "M137"},  {DEVICE_TYPES::M917, "M917"},  {DEVICE_TYPES::MH337, "M337"},
    {DEVICE_TYPES::W474, "M474"},  {DEVICE_TYPES::W637, "M637"},  {DEVICE_TYPES::W247, "M247"},
    {DEVICE_TYPES::W969, "M969"},  {DEVICE_TYPES::W189, "M189"},  {DEVICE_TYPES::M917_M914, "M914"},
    {DEVICE_TYPES::M227, "M227"},
};

std::string SerialNumberEncoder::get_device_code(unsigned char type) {
  if (type < 64) {
    const auto found = DEVICE_CODES.find(static_cast<DEVICE_TYPES>(type));
    if (found != DEVICE_CODES.end()) return found->second;
  }
  return "XXXX";
}

// Bit b moves to bit 7-b, so 0x01 becomes 0x80 and 0x03 becomes 0xC0.
unsigned char SerialNumberEncoder::reverse_bits(unsigned char value) {
  unsigned char result = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (value & (1U << bit)) result = static_cast<unsigned char>(result | (0x80U >> bit));
  return result;
}

std::uint64_t SerialNumberEncoder::encode_serial_number_to_binary(const std::string& serial) {
  const bool lettered = serial.size() >= 6 && serial[4] >= 'A' && serial[4] <= 'Z' && serial[5] >= 'G' &&
                        serial[5] <= 'R';
  // Unsigned arithmetic: fields are not range-checked, a signed field wraps modulo 2^64.
  if (lettered) {
    // Positions 0 to 3 are not read in this form, so "M917AG000000" encodes to 0 before any type
    // is added.
    const auto d = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::stoi(serial.substr(6, 1))));
    const auto n = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::stoi(serial.substr(7, 5))));
    return static_cast<std::uint64_t>(serial[4] - 'A') + 26 * static_cast<std::uint64_t>(serial[5] - 'G') + 312 * d +
           3120 * n;
  }
  // std::stoi throws when a field has no leading digits, and a field that starts at the serial's
  // end is empty, so a serial too short to reach a field ends in an exception.
  const auto field = [&](std::size_t position, std::size_t length) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::stoi(serial.substr(position, length))));
  };
  const std::uint64_t f1 = field(0, 4);
  const std::uint64_t f2 = field(4, 4);
  const std::uint64_t f3 = field(8, 2);
  const std::uint64_t f4 = field(10, 2);
  // "100100010100" gives the fields 1001, 1, 1 and 0, so the value is numeric_flag + 25; decoding
  // restores each field.
  return numeric_flag - 1001 + f1 + 25 * f2 + 250000 * (f3 - 1) + 3000000 * f4;
}

std::uint64_t SerialNumberEncoder::encode_serial_number_to_binary(const std::string& serial, DEVICE_TYPES type) {
  const std::uint64_t value = encode_serial_number_to_binary(serial);
  const auto t = static_cast<std::uint64_t>(type);
  // lettered_type_step equals 3120 * 100000 and numeric_type_step equals 3000000 * 100, so the
  // type sits above the highest field the decoder reads.
  return value <= numeric_flag - 1 ? value + t * lettered_type_step : value + t * numeric_type_step;
}

std::string SerialNumberEncoder::decode_binary_to_serial_number(std::uint64_t value, bool with_device_code) {
  if (value > numeric_flag - 1) {
    const std::uint64_t w = value - numeric_flag;
    // Inverts the numeric formula. w % 25 restores f1 from 1001, division takes out the next
    // fields, and the modulo 100 drops the type above them.
    return digits(w % 25 + 1001, 4) + digits((w / 25) % 10000, 4) + digits((w / 250000) % 12 + 1, 2) +
           digits((w / 3000000) % 100, 2);
  }
  std::string text;
  text += static_cast<char>('A' + value % 26);
  text += static_cast<char>('G' + (value / 26) % 12);
  text += static_cast<char>('0' + (value / 312) % 10);
  text += digits((value / 3120) % 100000, 5);
  // Only the lettered form gets a prefix; the numeric branch has already returned and ignores
  // with_device_code.
  if (with_device_code)
    text = get_device_code(static_cast<unsigned char>((value / lettered_type_step) % 256)) + text;
  return text;
}

std::string SerialNumberEncoder::encode_serial_number_to_base64(const std::string& serial, DEVICE_TYPES type) {
  const std::uint64_t v = encode_serial_number_to_binary(serial, type);
  // Five bytes, each bit-reversed, most significant bit first: character k carries bits 6k to
  // 6k+5 of v. The seventh character (four bits and two zero bits) is not part of the code.
  std::uint64_t stream = 0;
  for (int i = 0; i < 5; ++i)
    stream = (stream << 8) | reverse_bits(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  std::string code;
  for (int k = 0; k < 6; ++k) code += alphabet[(stream >> (40 - 6 * (k + 1))) & 0x3F];
  return code;
}

std::string SerialNumberEncoder::decode_base64_to_serial_number(std::string code) {
  const auto value = value_of_code(std::move(code));
  // A code that cannot be decoded gives an empty string.
  return value ? decode_binary_to_serial_number(*value, true) : std::string();
}

std::string SerialNumberEncoder::decode_base64_to_device_type(std::string code) {
  const auto value = value_of_code(std::move(code));
  if (!value) return {};
  const std::uint64_t v = *value;
  // The type is recovered with the step of the value's own form, then taken modulo 256.
  const std::uint64_t type = (v >= numeric_flag ? (v - numeric_flag) / numeric_type_step : v / lettered_type_step) % 256;
  if (type < 64) {
    const auto found = DEVICE_NAME.find(static_cast<DEVICE_TYPES>(type));
    if (found != DEVICE_NAME.end()) return found->second;
  }
  return "XXXX";
}

}  // namespace kx::device::freezer
