/*
 * Unit tests of the B4874 protocol functions that need no line: the checksum, request telegrams,
 * the framing check of replies, removal of a checksum and a leading byte, and the decoders of
 * reply texts and status records, each refusal with its exact error text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "kx/device/freezer/b4874_protocol.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/sim_program.hpp"

namespace kx::device::freezer::B4874 {
namespace {

using kx::testsupport::error_of;

std::string hex_of(const std::string& bytes) { return kx::testsupport::hex({bytes.begin(), bytes.end()}); }

TEST(B4874Protocol, ChecksumLeavesOutTheLastCharacterAndIsByteSwapped) {
  // The X is left out, so the checksum covers "123456789". memcpy copies the value's bytes in host
  // order, so these two expectations assume a little-endian host.
  const std::uint16_t crc = calculateCRC("123456789X");
  unsigned char image[2];
  std::memcpy(image, &crc, 2);
  EXPECT_EQ(image[0], 0x29);
  EXPECT_EQ(image[1], 0xB1);
  // With the last character left out, one character or none adds nothing, and the start value
  // 0xFFFF is returned.
  EXPECT_EQ(calculateCRC("1"), 0xFFFF);
  EXPECT_EQ(calculateCRC(""), 0xFFFF);
}

TEST(B4874Protocol, RequestTelegrams) {
  // Address 0 is sent as 0x80, followed by the command and a CR; the checksum variant adds two
  // checksum bytes.
  EXPECT_EQ(hex_of(request_telegram(0, COMMAND::STATUS, "", false)), "80 21 0d");
  EXPECT_EQ(hex_of(request_telegram(0, COMMAND::STATUS, "", true)), "80 21 0d 32 d4");
  // Address 5 becomes 0x85, and the text "-80" goes between the command and the CR.
  EXPECT_EQ(hex_of(request_telegram(5, COMMAND::WRITE_SET_POINT, "-80", false)), "85 53 2d 38 30 0d");
}

TEST(B4874Protocol, ReplyCheck) {
  const Reply reply = check_reply('!', "#\x80!1,A,5\r");
  EXPECT_EQ(reply.data, "1,A,5");
  EXPECT_EQ(reply.address, 0);
  EXPECT_EQ(check_reply('T', "#\x83T\r").data, "");
  // The address comes from the second byte, so 0x83 gives 3.
  EXPECT_EQ(check_reply('T', "#\x83T\r").address, 3);
  // A long text is well framed; its decoder bounds it.
  EXPECT_EQ(check_reply('!', "#\x80!" + std::string(300, '1') + "\r").data, std::string(300, '1'));

  const struct {
    char command;
    std::string reply;
    std::string error;
  } refused[] = {
      {'T', "#\x80T1\n2\r", "Wrong reply format: #\x80T1\n2\r"},
      // what() ends at the reply's leading NUL.
      {'T', std::string("\0#\x80T1\r", 6), "Wrong reply format: "},
      {'T', "#\x80T12", "Wrong reply format: #\x80T12"},
      {'T', "#\x80\r", "Wrong reply format: #\x80\r"},
      {'T', "", "Wrong reply format: "},
      {'Q', "#\x80T-80\r", "Reply command not expected: T"},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of<DeviceConnectionError>([&] { check_reply(c.command, c.reply); }), c.error);
}

TEST(B4874Protocol, ChecksummedReplies) {
  std::string reply = "#\x80!1,A,5\r";
  const std::uint16_t crc = calculateCRC(reply);
  const std::string checksum{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
  // A good checksum returns the reply unchanged; one leading byte, NUL or 0xFF, is dropped.
  EXPECT_EQ(strip_checked_reply(reply, checksum), reply);
  EXPECT_EQ(strip_checked_reply(std::string(1, '\0') + reply, checksum), reply);
  EXPECT_EQ(strip_checked_reply("\xFF" + reply, checksum), reply);
  for (const std::string& bad : {std::string("\x01\x02"), checksum.substr(0, 1), std::string()})
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { strip_checked_reply(reply, bad); }), "Checksums are not identical.");
  // An empty reply with the checksum FF FF is accepted, since 0xFFFF is the checksum of no bytes.
  EXPECT_EQ(error_of<DeviceConnectionError>([&] { strip_checked_reply("", "\xFF\xFF"); }), "<no exception>");
}

TEST(B4874Protocol, ReplyTexts) {
  // Leading blanks and trailing non-digits are allowed; a text with no digits, or a number out of
  // range, is refused.
  EXPECT_EQ(parse_integer("-18"), -18);
  EXPECT_EQ(parse_integer("12abc"), 12);
  EXPECT_EQ(parse_integer(" 7"), 7);
  for (const std::string text : {"abc", "", "99999999999"})
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { parse_integer(text); }), "Unknown reply: " + text);

  EXPECT_EQ(parse_fault_code("12"), 12);
  // 268 maps to 12, just as 12 does; 13 and -1 are refused with a logic_error, not a connection
  // error.
  EXPECT_EQ(parse_fault_code("268"), 12);
  EXPECT_EQ(error_of<std::logic_error>([] { parse_fault_code("13"); }), "Unknown fault code: 13");
  EXPECT_EQ(error_of<std::logic_error>([] { parse_fault_code("-1"); }), "Unknown fault code: -1");

  EXPECT_TRUE(parse_yes_no("Y"));
  EXPECT_FALSE(parse_yes_no("N"));
  EXPECT_TRUE(parse_control_mode("1"));
  EXPECT_FALSE(parse_control_mode("0"));
  // Only exactly one of the two characters is accepted; lowercase, extra, empty and long texts are
  // refused.
  for (const std::string& text : std::vector<std::string>{"y", "YN", "", "2", std::string(300, 'Y')}) {
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { parse_yes_no(text); }), "Unknown reply: " + text);
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { parse_control_mode(text); }), "Unknown reply: " + text);
  }
}

TEST(B4874Protocol, StatusRecord) {
  const struct {
    std::string text;
    int number;
    bool second_is_b;
    bool first_is_one;
  } accepted[] = {{"1,B,127", 127, true, true}, {"0,A,0", 0, false, false}, {"1,A,99", 99, false, true},
                  {"0,B,119", 119, true, false}};
  // A status holds a digit 0 or 1, a letter A or B and a number from 0 to 127, separated by
  // commas; first_is_one and second_is_b follow from the first two.
  for (const auto& c : accepted) {
    const Status status = parse_status(c.text);
    EXPECT_EQ(status.number, c.number) << c.text;
    EXPECT_EQ(status.second_is_b, c.second_is_b) << c.text;
    EXPECT_EQ(status.first_is_one, c.first_is_one) << c.text;
  }
  // Refused: numbers above 127, leading zeros, a missing number, other digits or letters, a
  // trailing blank, and empty or overlong texts.
  for (const std::string& text :
       std::vector<std::string>{"1,B,128", "1,B,007", "1,B,", "2,A,5", "1,C,5", "1,A,5 ", "", std::string(300, '1')})
    EXPECT_EQ(error_of<DeviceConnectionError>([&] { parse_status(text); }), "Wrong format: " + text);
}

}  // namespace
}  // namespace kx::device::freezer::B4874
