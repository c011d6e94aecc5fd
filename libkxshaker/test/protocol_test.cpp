/*
 * Tests the protocol helpers without a device. It covers argument texts and command lines,
 * splitting reply lines into fields, converting fields at and past their type's range, the type
 * and type name taken from a serial number, and the substitute serial number with its hash.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/shaker/protocol.hpp"

namespace kx::device::shaker {
namespace {

TEST(ShakerProtocol, ArgumentTextsAndLines) {
  struct Case {
    std::string built;
    std::string expected;
  };
  // Floats get one decimal. 37.25f is exact, so it is a tie and keeps the even digit: "37.2". 0.75
  // goes to "0.8". 0.05f is slightly above 0.05 as a float, so it rounds up to "0.1". A command
  // line joins mnemonic and arguments with single spaces and ends in CR. An empty text argument
  // still brings its separating space: "CN \r".
  const std::vector<Case> cases = {
      {formatFloat(37), "37.0"},
      {formatFloat(37.25f), "37.2"},  // exact tie: even digit
      {formatFloat(0.25f), "0.2"},
      {formatFloat(0.75f), "0.8"},
      {formatFloat(0.05f), "0.1"},
      {formatFloat(-1.5f), "-1.5"},
      {formatFloat(5), "5.0"},
      {formatByte(65), "65"},  // a number, never the character 'A'
      {formatByte(255), "255"},
      {formatSigned(-7), "-7"},
      {formatUnsigned(4294967295U), "4294967295"},
      {formatFlag(true) + formatFlag(false), "10"},
      {buildCommandLine("PS", {}), "PS\r"},
      {buildCommandLine("PC", {"3", "4"}), "PC 3 4\r"},
      {buildCommandLine("CN", {formatText("")}), "CN \r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

// CR, LF and NUL in a text argument throw invalid_argument. With a CR, "AB\r=E 1" would end the
// line and put a second command on the wire. Spaces inside a text are kept.
TEST(ShakerProtocol, TextArgumentCannotEndTheLineOrStartAnother) {
  for (const std::string& text : std::vector<std::string>{"AB\r=E 1", "AB\n", std::string("AB\0C", 4)})
    EXPECT_THROW(formatText(text), std::invalid_argument) << text;
  EXPECT_EQ(formatText("ZQ12 AB"), "ZQ12 AB");
  EXPECT_THROW(formatCharacter('\r'), std::invalid_argument);
  EXPECT_EQ(formatCharacter('Q'), "Q");
}

TEST(ShakerProtocol, SplitReply) {
  struct Case {
    std::string reply;
    char separator;
    std::vector<std::string> fields;
  };
  // Fields are trimmed of white space, and empty fields are dropped, so two spaces split like one.
  // A reply split on the wrong separator stays one field. CR, LF and a vertical tab count as white
  // space, and a blank line gives no field.
  const std::vector<Case> cases = {
      {"250  37\r\n", ' ', {"250", "37"}},
      {"250\t37.0\t55.0\t0.0\t1\t0\r\n", '\t', {"250", "37.0", "55.0", "0.0", "1", "0"}},
      {"250 37.0 55.0 0.0 1 0\r\n", '\t', {"250 37.0 55.0 0.0 1 0"}},
      {" x \t\v\t y\r\r\n", '\t', {"x", "y"}},
      {"\t\t\r\n", '\t', {}},
      {"", ' ', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitReply(c.reply, c.separator), c.fields) << c.reply;
  // 64 KiB of white space and separators: no field; a field among them is found trimmed.
  std::string blank_pairs;
  for (int i = 0; i < 32767; ++i) blank_pairs += " \t";
  EXPECT_TRUE(splitReply(blank_pairs, '\t').empty());
  EXPECT_TRUE(splitReply(blank_pairs, ' ').empty());
  EXPECT_EQ(splitReply(blank_pairs + "7" + blank_pairs, '\t'), std::vector<std::string>{"7"});
  EXPECT_EQ(splitReply(blank_pairs + "7 8" + blank_pairs, ' '), (std::vector<std::string>{"7", "8"}));
}

// Numbers are read from the field's start and trailing text is ignored: "250x" gives 250. A byte
// wraps to its low eight bits: 300 gives 44 and -1 gives 255. A flag is any nonzero number. NaN,
// infinity and empty text are no float. A character is the first one, or NUL for an empty field.
TEST(ShakerProtocol, FieldConversions) {
  constexpr auto none = std::nullopt;
  EXPECT_EQ(readUnsigned("250"), 250U);
  EXPECT_EQ(readUnsigned("250x"), 250U);
  EXPECT_EQ(readUnsigned("abc"), none);
  EXPECT_EQ(readUnsigned("-"), none);
  EXPECT_EQ(readSigned("-6"), -6);
  EXPECT_EQ(readSigned("x6"), none);
  EXPECT_EQ(readByte("300"), 44);
  EXPECT_EQ(readByte("255"), 255);
  EXPECT_EQ(readByte("-1"), 255);
  EXPECT_EQ(readByte("?"), none);
  EXPECT_EQ(readFlag("0"), false);
  EXPECT_EQ(readFlag("1"), true);
  EXPECT_EQ(readFlag("2"), true);
  EXPECT_EQ(readFlag("on"), none);
  EXPECT_EQ(readFloat("37.5"), 37.5f);
  EXPECT_EQ(readFloat("-0.5C"), -0.5f);
  EXPECT_EQ(readFloat("nan"), none);
  EXPECT_EQ(readFloat("inf"), none);
  EXPECT_EQ(readFloat(""), none);
  EXPECT_EQ(readCharacter("AB"), 'A');
  EXPECT_EQ(readCharacter(""), '\0');
}

// A number beyond its type's range is no value at all, never the type's limit; the limits
// themselves are numbers.
TEST(ShakerProtocol, NumbersAtAndBeyondTheirRange) {
  constexpr auto none = std::nullopt;
  const std::string huge = "1" + std::string(30, '0');
  // A sign is allowed, "-0" is 0 and "+7" is 7. Any other negative number is no unsigned value.
  // 4294967296 is one past the 32-bit limit, so it is none.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> unsigned_cases = {
      {"4294967295", 4294967295U}, {"4294967296", none}, {"99999999999", none}, {huge, none},
      {"-1", none},                {" -5", none},        {"-0", 0U},          {"+7", 7U},
  };
  for (const auto& [field, value] : unsigned_cases) EXPECT_EQ(readUnsigned(field), value) << field;
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> signed_cases = {
      {"2147483647", 2147483647}, {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", none},       {"-2147483649", none},
  };
  for (const auto& [field, value] : signed_cases) EXPECT_EQ(readSigned(field), value) << field;
  // A byte is read as a signed 16-bit number first.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> byte_cases = {
      {"32767", 255}, {"-32768", 0}, {"32768", none}, {"-32769", none}, {huge, none},
  };
  // 32767 is 0x7FFF, whose low byte is 255. -32768 is 0x8000, whose low byte is 0. 32768 and
  // -32769 lie outside the 16-bit range and give no value.
  for (const auto& [field, value] : byte_cases) EXPECT_EQ(readByte(field), value) << field;
  const std::vector<std::pair<std::string, std::optional<float>>> float_cases = {
      {"3.4e38", 3.4e38f}, {"1e999", none}, {"-1e999", none}, {"3.5e38", none}, {"1e-999", 0.0f},
  };
  // 3.5e38 lies above the largest float, about 3.40e38, so it is none. An underflow such as 1e-999
  // reads as 0 rather than none.
  for (const auto& [field, value] : float_cases) EXPECT_EQ(readFloat(field), value) << field;
  // A flag is any number but 0, however large.
  EXPECT_EQ(readFlag(huge), true);
  EXPECT_EQ(readFlag("-" + huge), true);
}

// Only "ZQ12" in upper case followed by at least one more character gives ZQ12. "ZQ12" alone, a
// lower-case prefix, the substitute and the empty serial all fall to ZQ4x.
TEST(ShakerProtocol, IdentityTexts) {
  struct Case {
    std::string serial, type, name;
  };
  const std::vector<Case> cases = {
      {"ZQ12ABC123", "ZQ12", "Tavrino 12 Shaker"},
      {"ZQ123", "ZQ12", "Tavrino 12 Shaker"},
      {"ZQ12", "ZQ4x", "Tavrino 4x Shaker"},
      {"zq12ABC", "ZQ4x", "Tavrino 4x Shaker"},
      {"SHAKERlpY3bu2Of1s", "ZQ4x", "Tavrino 4x Shaker"},
      {"", "ZQ4x", "Tavrino 4x Shaker"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typeOfSerialNumber(c.serial), c.type) << c.serial;
    EXPECT_EQ(typenameOfSerialNumber(c.serial), c.name) << c.serial;
  }
}

// The substitute comes from the two version texts and three numbers. encodeHash writes 64 bits as
// eleven characters: zero gives eleven 'A's. hashBytes must match std::hash<std::string> for every
// length of the text, from empty through whole blocks and each tail.
TEST(ShakerProtocol, SubstituteSerialNumber) {
  EXPECT_EQ(substituteSerialNumber("V1.2", "C3.4", 250, 1000, 30), "SHAKERlpY3bu2Of1s");
  EXPECT_EQ(encodeHash(0), "AAAAAAAAAAA");
  EXPECT_EQ(encodeHash(~std::uint64_t{0}), "__________8");
  // The platform's hash, whole blocks and every tail length.
  const std::string text = "V1.2C3.4250100030-and-some-more";
  for (std::size_t length = 0; length <= text.size(); ++length) {
    const std::string part = text.substr(0, length);
    EXPECT_EQ(hashBytes(part), std::hash<std::string>{}(part)) << length;
  }
}

}  // namespace
}  // namespace kx::device::shaker
