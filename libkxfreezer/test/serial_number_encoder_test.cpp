#include <gtest/gtest.h>

#include <stdexcept>

#include "kx/device/freezer/serial_number_encoder.hpp"

namespace kx::device::freezer {
namespace {

using E = SerialNumberEncoder;

TEST(SerialNumberEncoder, SerialTypeValueAndCodeConvertBothWays) {
  const struct {
    std::string serial;
    DEVICE_TYPES type;
    std::uint64_t value;
    std::string code;
    std::string decoded_serial;
    std::string type_name;
  } cases[] = {
      {"100100010100", DEVICE_TYPES::H09, 0x800000019ULL, "mAAAAB", "100100010100", "H09"},
      // Positions 0-3 of a lettered serial are not read: the type's device code comes back.
      {"M917AG000000", DEVICE_TYPES::M917, 0x822D3200ULL, "AEy0QQ", "M917AG000000", "M917"},
      {"M917AG000000", DEVICE_TYPES::H09, 0x0ULL, "AAAAAA", "XXXXAG000000", "H09"},
      {"ABCDZR999999", DEVICE_TYPES::M917_M914, 312000000ULL * 19 + 25 + 26 * 11 + 312 * 9 + 3120ULL * 99999, "",
       "M914ZR999999", "M917"},
      {"102599991299", DEVICE_TYPES::M227, 0x800000000ULL + 24 + 25 * 9999 + 250000 * 11 + 3000000ULL * 99 +
                                               300000000ULL * 20,
       "", "102599991299", "M227"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const std::uint64_t value = E::encode_serial_number_to_binary(c.serial, c.type);
    EXPECT_EQ(value, c.value);
    const std::string code = E::encode_serial_number_to_base64(c.serial, c.type);
    if (!c.code.empty()) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(E::decode_base64_to_serial_number(code), c.decoded_serial);
    EXPECT_EQ(E::decode_base64_to_device_type(code), c.type_name);
  }
  EXPECT_EQ(E::encode_serial_number_to_binary("100100010100"), 0x800000019ULL);
}

TEST(SerialNumberEncoder, UndecodableCodesGiveEmptyTexts) {
  for (const std::string code : {"", "m", "mA", "mAA", "mAAA", "mAAAA", "mAAA*B", "mAAAA\x80", "m AAAB"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(E::decode_base64_to_serial_number(code), "");
    EXPECT_EQ(E::decode_base64_to_device_type(code), "");
  }
  // Seven and eight characters decode from their first five bytes (the seventh character's
  // first two bits are the fifth byte's last).
  EXPECT_EQ(E::decode_base64_to_serial_number("mAAAABD"), "100100010100");
  EXPECT_EQ(E::decode_base64_to_serial_number("mAAAABDx"), "100100010100");
  // Type 255 (bits above the table) has no name.
  EXPECT_EQ(E::decode_base64_to_device_type(E::encode_serial_number_to_base64("AAAAAG000000", DEVICE_TYPES{63})),
            "XXXX");
}

TEST(SerialNumberEncoder, UnparsableSerialsThrowTheStandardErrors) {
  // Position 5 "S" is no lettered form; "M917" is then no number.
  EXPECT_THROW(E::encode_serial_number_to_binary("M917AS000000"), std::invalid_argument);
  EXPECT_THROW(E::encode_serial_number_to_binary(""), std::invalid_argument);
  EXPECT_THROW(E::encode_serial_number_to_binary("100"), std::out_of_range);
  EXPECT_THROW(E::encode_serial_number_to_binary("XXXXAG"), std::invalid_argument);
  EXPECT_THROW(E::encode_serial_number_to_base64("XXXXAG1", DEVICE_TYPES::H09), std::invalid_argument);
  // Out-of-range fields encode without complaint and decode to another text.
  EXPECT_EQ(E::decode_binary_to_serial_number(E::encode_serial_number_to_binary("100000001300"), true),
            "102599991200");
}

TEST(SerialNumberEncoder, TablesAndBitReversal) {
  EXPECT_EQ(E::get_device_code(5), "M337");
  EXPECT_EQ(E::get_device_code(8), "M337");
  EXPECT_EQ(E::get_device_code(0), "XXXX");
  EXPECT_EQ(E::get_device_code(200), "XXXX");
  EXPECT_EQ(E::DEVICE_NAME.size(), 21u);
  EXPECT_EQ(E::DEVICE_CODES.size(), 13u);
  EXPECT_EQ(E::reverse_bits(0x01), 0x80);
  EXPECT_EQ(E::reverse_bits(0x98), 0x19);
}

}  // namespace
}  // namespace kx::device::freezer
