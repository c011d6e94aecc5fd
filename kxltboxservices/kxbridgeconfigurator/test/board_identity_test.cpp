/*
 * Tests board identification against files in a temporary root. The fixture points KX_ROOT at a
 * TempDir, writes model and EEPROM files under it and calls the public readers, then compares
 * results or exact error messages. Helpers build records with correct digests, so each case
 * changes one thing. Table cases cover model parsing, both record formats and their error order,
 * line splitting across read blocks, serial number rules and rows shared with another reader.
 */
#include "kxbridgeconfigurator/board_identity.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kx/testsupport/board_record_vectors.hpp"
#include "kx/testsupport/temp_dir.hpp"

using namespace kxbridgeconfigurator;
using kx::testsupport::TempDir;

namespace {

const std::string MODEL_2 = std::string("Korvalune Solvanta box 2");
// Carries an unknown "extra" member, which the parser ignores.
const std::string RECORD = R"({"serial_number":"S","part_number":"P","manufacturing_date":"D","mac_ethernet":"E","extra":[1,2]})";

// Builds a second-generation file: the JSON line, then the MD5 of that line with its line feed.
std::string second(const std::string& line1) { return line1 + "\n" + md5_hex(line1 + "\n") + "\n"; }
// fields4 must already end in ';', because the digest covers the four fields together with their
// semicolons.
std::string first(const std::string& fields4) { return fields4 + md5_hex(fields4) + "\n"; }

class BoardIdentityTest : public ::testing::Test {
 protected:
  // With KX_ROOT set, every system path in the tested code resolves inside this test's temporary
  // directory. TearDown removes the variable so that other tests see none.
  void SetUp() override { ::setenv("KX_ROOT", root.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KX_ROOT"); }
  void model(const std::string& text) { root.write("proc/device-tree/model", text); }
  void eeprom(HardwareGeneration generation, const std::string& text) {
    // The file constants begin with '/', which is dropped so that the file lands inside the
    // temporary root.
    root.write(std::string(generation == HardwareGeneration::First ? EEPROM_FILE_FIRST : EEPROM_FILE_SECOND).substr(1),
               text);
  }
  // Returns "ok" or the error message, so a table row compares a single string.
  std::string eeprom_error(HardwareGeneration generation, const std::string& text) {
    eeprom(generation, text);
    auto data = read_eeprom_data(generation);
    return data.ok() ? "ok" : data.error().message();
  }
  TempDir root;
};

TEST_F(BoardIdentityTest, DeviceModel) {
  const struct {
    std::string text;
    std::string expected;  // "first", "second" or the error
  } cases[] = {
      {MODEL_2 + std::string(1, '\0'), "second"},
      {MODEL_2 + std::string(3, '\0'), "second"},
      {MODEL_2, "second"},
      {"Korvalune Solvanta box 1" + std::string(1, '\0'), "first"},
      {MODEL_2 + "\n", "Unknown device model."},
      {"Korvalune ", "Unknown device model."},
      {"Korvalune Solvanta box 3", "Unknown device model."},
      {"Solvanta box 2", "Unexpected device model"},
      {"Korvalune", "Unexpected device model"},
      {"korvalune Solvanta box 2", "Unexpected device model"},
      {"Korvalune Solvanta box 2\xff", "stream did not contain valid UTF-8"},
  };
  // Rows show that any number of trailing NUL bytes are stripped. A line feed is not stripped, and
  // the maker prefix is case-sensitive.
  for (const auto& c : cases) {
    model(c.text);
    auto generation = read_device_model();
    const std::string got = !generation.ok() ? generation.error().message()
                            : generation.value() == HardwareGeneration::First ? "first" : "second";
    EXPECT_EQ(got, c.expected) << c.text;
  }
  ::unlink(root.file("proc/device-tree/model").c_str());
  // With the file removed, the message is the system's text for a missing file.
  auto missing = read_device_model();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST_F(BoardIdentityTest, SecondGenerationRecord) {
  // read_lines stops after two lines, so the invalid UTF-8 after them is never read.
  eeprom(HardwareGeneration::Second, second(RECORD) + "\xff\xfe trailing bytes never read");
  auto data = read_eeprom_data(HardwareGeneration::Second);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data.value().serial_number, "S");
  EXPECT_EQ(data.value().part_number, "P");
  EXPECT_EQ(data.value().manufacturing_date, "D");
  EXPECT_EQ(data.value().mac_ethernet, "E");
  EXPECT_FALSE(data.value().mac_wlan);

  // A null mac_wlan stays unset, just like an absent one.
  const std::string full =
      R"({"serial_number":"S","part_number":"P","manufacturing_date":"D","mac_ethernet":"E","mac_wlan":null,"mac_bt_5783":"B1","mac_bt_4107":"B2"})";
  eeprom(HardwareGeneration::Second, second(full));
  data = read_eeprom_data(HardwareGeneration::Second);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_FALSE(data.value().mac_wlan);
  EXPECT_EQ(data.value().mac_bt_5783, "B1");
  EXPECT_EQ(data.value().mac_bt_4107, "B2");

  // A carriage return is part of the digested bytes and whitespace to the JSON reader.
  eeprom(HardwareGeneration::Second, second(RECORD + "\r"));
  EXPECT_TRUE(read_eeprom_data(HardwareGeneration::Second).ok());
  // Whitespace around the digest is ignored.
  eeprom(HardwareGeneration::Second, RECORD + "\n  " + md5_hex(RECORD + "\n") + " \r\n");
  EXPECT_TRUE(read_eeprom_data(HardwareGeneration::Second).ok());
}

TEST_F(BoardIdentityTest, SecondGenerationErrors) {
  const std::string json = "Invalid EEPROM data format: Error parsing json data: ";
  std::string upper = md5_hex(RECORD + "\n");
  // An uppercase digest differs from md5_hex's lowercase one, so it fails the exact comparison.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A record line with no digest line, or 256 NULs with no line feed, is a single line and so
  // counts as "empty". The hash is checked before parsing, so "not json" with a wrong digest
  // reports corruption. The nested duplicate "a" passes because only top-level names are checked,
  // and the last row fails in read_lines before any parsing.
  const struct {
    std::string text;
    std::string expected;  // exact, or a prefix ending in ": "
  } cases[] = {
      {"", "EEPROM data empty"},
      {RECORD + "\n", "EEPROM data empty"},
      {std::string(256, '\0'), "EEPROM data empty"},
      {RECORD + "\n" + upper + "\n", "EEPROM data corrupted (invalid hash)."},
      {"not json\n" + md5_hex("x\n") + "\n", "EEPROM data corrupted (invalid hash)."},
      {second("not json"), json},
      {second("[1]"), json},
      {second(RECORD + " x"), json},
      {second(R"({"serial_number":"S","part_number":"P","manufacturing_date":"D"})"), json},
      {second(R"({"serial_number":1,"part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})"), json},
      {second(R"({"serial_number":"S","serial_number":"T","part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})"),
       json + "duplicate field `serial_number`"},
      {second(R"({"x":{"a":1,"a":2},"serial_number":"S","part_number":"P","part_number":"Q","mac_ethernet":"E"})"),
       json + "duplicate field `part_number`"},
      {second(R"({"serial_number":"S","part_number":"P","manufacturing_date":"D","mac_ethernet":"E","mac_wlan":5})"), json},
      {second(R"({"serial_number":"","part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})"),
       "Invalid EEPROM data format: invalid serial number"},
      {second(R"({"serial_number":"S 1","part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})"),
       "Invalid EEPROM data format: invalid serial number"},
      {second(R"({"serial_number":"S\n","part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})"),
       "Invalid EEPROM data format: invalid serial number"},
      {second("{\"serial_number\":\"\xc3\x28\"}"), "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string got = eeprom_error(HardwareGeneration::Second, c.text);
    // Messages from the JSON library vary, so these rows check only the prefix and that more text
    // follows it.
    if (c.expected.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
      EXPECT_GT(got.size(), c.expected.size()) << c.text;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST_F(BoardIdentityTest, FirstGeneration) {
  eeprom(HardwareGeneration::First, first("E;S;P;D;"));
  auto data = read_eeprom_data(HardwareGeneration::First);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data.value().mac_ethernet, "E");
  EXPECT_EQ(data.value().serial_number, "S");
  EXPECT_EQ(data.value().part_number, "P");
  EXPECT_EQ(data.value().manufacturing_date, "D");
  EXPECT_FALSE(data.value().mac_wlan);
  // Fields are taken as they stand; only the digest is trimmed.
  eeprom(HardwareGeneration::First, " E ;S;;D;" + std::string(" ") + md5_hex(" E ;S;;D;") + " \n\xff");
  // Only one line is read for the first generation, so the byte after the line feed is never
  // checked as UTF-8.
  data = read_eeprom_data(HardwareGeneration::First);
  ASSERT_TRUE(data.ok()) << data.error().message();
  EXPECT_EQ(data.value().mac_ethernet, " E ");
  EXPECT_EQ(data.value().part_number, "");

  // 64 NULs contain no ';' and make one field. Invalid UTF-8 with no line feed still forms the
  // line at end of file. The digest row has the right form but the wrong value.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", "EEPROM data empty"},
      {first("E;S;P;D;X;"), "Invalid EEPROM data format"},
      {"E;S;P;" + md5_hex("E;S;P;") + "\n", "Invalid EEPROM data format"},
      {std::string(64, '\0'), "Invalid EEPROM data format"},
      {"E;S;P;D;" + md5_hex("E;S;P;D;") + "\xff\xff", "stream did not contain valid UTF-8"},
      {"E;S;P;D;0123456789abcdef0123456789abcdef\n", "EEPROM data corrupted (invalid hash)."},
      {first("E;S-1;P;D;"), "Invalid EEPROM data format: invalid serial number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eeprom_error(HardwareGeneration::First, c.text), c.expected) << c.text;
  }
  ::unlink(root.file(std::string(EEPROM_FILE_FIRST).substr(1)).c_str());
  // The second-generation file still exists and is rewritten empty, giving no lines.
  EXPECT_EQ(eeprom_error(HardwareGeneration::Second, ""), "EEPROM data empty");
  auto missing = read_eeprom_data(HardwareGeneration::First);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(ReadLines, CutsAtLineFeedsAcrossBlocks) {
  TempDir dir;
  const std::string long_line(20000, 'a');
  // 20000 characters span several 8192-byte blocks. The carriage return stays, the blank line is
  // kept, and "last" without a line feed still counts at end of file.
  const std::string path = dir.write("f", long_line + "\r\nb\n\nlast");
  auto lines = read_lines(path, 10);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines.value(), (std::vector<std::string>{long_line + "\r", "b", "", "last"}));
  // With max_count 2, only the first two lines come back.
  lines = read_lines(path, 2);
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines.value().size(), 2U);
  lines = read_lines(dir.write("g", ""), 2);
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(lines.value().empty());
}

TEST(SerialNumber, SafeSerialNumbers) {
  EXPECT_TRUE(is_safe_serial_number("QX3R7TZ5KW2M"));
  EXPECT_TRUE(is_safe_serial_number("a"));
  EXPECT_TRUE(is_safe_serial_number(std::string(64, 'Z')));
  // Rejected in turn: empty, a space, a slash, punctuation, a non-ASCII letter, a trailing line
  // feed, and 65 characters.
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a/b", "a#", "ä", "x\n", std::string(65, 'Z')}) {
    EXPECT_FALSE(is_safe_serial_number(bad)) << bad;
  }
}

}  // namespace

namespace {

// The rows shared with the system information service's reader, whose results differ on purpose.
TEST(BoardIdentitySharedVectors, Results) {
  // md5_hex is passed in so the vectors carry correct digests. First-generation rows give one line
  // and the others give two.
  for (const auto& row : kx::testsupport::board_record_vectors([](const std::string& text) { return md5_hex(text); })) {
    auto data = parse_eeprom_lines(row.generation == 1 ? HardwareGeneration::First : HardwareGeneration::Second,
                                   row.generation == 1 ? std::vector<std::string>{row.line1}
                                                       : std::vector<std::string>{row.line1, row.line2});
    const std::string got = data.ok() ? data.value().serial_number : data.error().message();
    // Compares only a prefix as long as the expected text, so message tails that depend on the
    // library are ignored.
    EXPECT_EQ(got.substr(0, row.bridge_configurator.size()), row.bridge_configurator) << row.line1;
  }
}

}  // namespace
