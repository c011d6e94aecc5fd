/*
 * Unit tests of the parsing functions. The two EEPROM record parsers are tested case by case, and
 * the first-generation field split is checked against a regular expression. Also tested are the
 * services document built from available-devices messages and rows shared with another reader.
 * gen1 and gen2 build records with a correct digest, so a case's outcome depends only on the part
 * it changes.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/kxsysteminfo/system_information.hpp"
#include "kx/testsupport/board_record_vectors.hpp"

namespace {

using namespace kx::gateway::systeminfo;

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
// The fields are followed directly by their lower-case MD5 and a line feed, for example "E;S;P;D;"
// + md5_hex("E;S;P;D;") + "\n".
std::string gen1(const std::string& fields) { return fields + md5_hex(fields) + "\n"; }
// The digest line is the MD5 of the first line including its line feed.
std::string gen2(const std::string& line1) { return line1 + "\n" + md5_hex(line1 + "\n") + "\n"; }

const std::string FORMAT = "invalid eeprom data format";
const std::string INCONSISTENT = "inconsistent eeprom data";
const std::string RECORD2 = R"({"mac_ethernet":"00:11:22:33:44:55","mac_wlan":"00:11:22:33:44:66","serial_number":"QX3R7TZ5KW2M"})";

TEST(BoardRecordTest, BothGenerations) {
  // One byte more than fits would be needed for a line feed, so the first line never ends within
  // the bytes read.
  const std::string long_line(MAX_EEPROM_BYTES, 'x');
  const struct {
    int generation;
    std::string content;
    std::string error;  // empty: valid
    std::string mac_ethernet, serial, mac_wlan;
  } cases[] = {
      {1, gen1("E;S;P;D;"), "", "E", "S", ""},
      {1, gen1("E;S;P;D;") + "second line ignored", "", "E", "S", ""},
      {1, gen1("a;b;c;d;e;"), "", "a;b", "c", ""},  // surplus separators belong to field 1
      {1, "E;S;P;D;" + upper(md5_hex("E;S;P;D;")) + "\n", INCONSISTENT, "", "", ""},
      {1, "E;S;P;D;0123456789abcdef0123456789abcdef\n", INCONSISTENT, "", "", ""},
      {1, "E;S;P;D;" + md5_hex("E;S;P;D;") + "\r\n", FORMAT, "", "", ""},
      {1, gen1("E;S;;D;"), FORMAT, "", "", ""},
      {1, gen1(";S;P;D;"), FORMAT, "", "", ""},
      {1, "E;S;P;D;\n", FORMAT, "", "", ""},
      {1, gen1("E;S;P;"), FORMAT, "", "", ""},
      {1, "", FORMAT, "", "", ""},
      {1, ";;;;;;;;", FORMAT, "", "", ""},
      {1, long_line, FORMAT, "", "", ""},  // the first line does not end within the bytes read
      {1, std::string(2000, ';') + "\r", FORMAT, "", "", ""},
      {2, gen2(RECORD2), "", "00:11:22:33:44:55", "QX3R7TZ5KW2M", "00:11:22:33:44:66"},
      {2, gen2(R"({"serial_number":"S","mac_ethernet":"E","other":[1]})"), "", "E", "S", ""},
      {2, RECORD2 + "\n", INCONSISTENT, "", "", ""},
      {2, RECORD2, INCONSISTENT, "", "", ""},
      {2, RECORD2 + "\n" + upper(md5_hex(RECORD2 + "\n")) + "\n", INCONSISTENT, "", "", ""},
      {2, gen2("not json"), FORMAT, "", "", ""},
      {2, gen2("[1]"), FORMAT, "", "", ""},
      {2, gen2(R"({"serial_number":"S"})"), FORMAT, "", "", ""},
      {2, gen2(R"({"serial_number":1,"mac_ethernet":"E"})"), FORMAT, "", "", ""},
      {2, gen2(R"({"serial_number":"S","mac_ethernet":"E","mac_wlan":null})"), FORMAT, "", "", ""},
      {2, gen2(std::string(200, '[') + std::string(200, ']')), FORMAT, "", "", ""},
      {2, long_line, FORMAT, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto reading = c.generation == 1 ? parse_eeprom_ltbox1(c.content) : parse_eeprom_ltbox2(c.content);
    SCOPED_TRACE(c.content.substr(0, 120));
    if (c.error.empty()) {
      // Printing the error shows which check refused a case that should pass.
      ASSERT_TRUE(reading.identity) << reading.error;
      EXPECT_EQ(reading.identity->mac_address_ethernet, c.mac_ethernet);
      EXPECT_EQ(reading.identity->serial_number, c.serial);
      EXPECT_EQ(reading.identity->mac_address_wlan, c.mac_wlan);
    } else {
      EXPECT_FALSE(reading.identity);
      EXPECT_EQ(reading.error, c.error);
    }
  }
}

// The first-generation split is the whole-line match of the record's regular expression.
TEST(BoardRecordTest, FirstGenerationSplitAgreesWithThePattern) {
  // Greedy groups give the first field all surplus separators: "a;b;c;d;e;f" splits into "a;b",
  // "c", "d", "e", "f". In ECMAScript '.' does not match '\r', so lines holding one do not match.
  const std::regex pattern("^(.+);(.+);(.+);(.+);(.+)$", std::regex::ECMAScript);
  for (const std::string line : {"a;b;c;d;e", "a;b;c;d;e;f", ";a;b;c;d;e", "a;;b;c;d;e", "a;b;c;d;", "a;b;c;d;;",
                                 ";;;;;;;;;", "a;b;;;;;;;;c", "ab;cd;ef;gh;ij;kl;mn", "a;b;c;d", "a\r;b;c;d;e",
                                 "a;b;c;d;e\r", ";;;;", ";;;;;", ";;;;;;;;;;"}) {
    std::smatch match;
    const bool matches = std::regex_match(line, match, pattern);
    // A digest field that fits the text before it makes the checksum pass, so a valid reading
    // reveals the split.
    const std::string digest = md5_hex(line.substr(0, line.size() - (matches ? match[5].length() : 0)));
    const std::string record = matches ? line.substr(0, line.size() - match[5].length()) + digest : line;
    const auto reading = parse_eeprom_ltbox1(record);
    SCOPED_TRACE(line);
    // The parser accepts exactly the lines the pattern matches, and for those the first two groups
    // are the ethernet MAC and serial number.
    ASSERT_EQ(reading.identity.has_value(), matches) << reading.error;
    if (matches) {
      EXPECT_EQ(reading.identity->mac_address_ethernet, match[1].str());
      EXPECT_EQ(reading.identity->serial_number, match[2].str());
    }
  }
}

// Only entries whose state is "running" are listed. Objects are visited in key order and arrays in
// element order. A non-empty nickname replaces "Korvalune " + name, and port values are copied
// unchecked. At the first malformed entry the error is reported and later entries are dropped;
// earlier ones stay. Non-container messages give an empty list.
TEST(ServicesDocumentTest, AvailableDevicesMessages) {
  const auto json = [](const char* text) { return nlohmann::json::parse(text); };
  const std::string INC = R"("INC1":{"state":"running","nickname":"","name":"T24K","rest_port":8101,"opc_port":8001})";
  const std::string INC_LISTED = R"({"name":"Korvalune T24K","services":[{"port":8101,"service":"ai-json"},{"port":8001,"service":"ai-opcxml"}]})";
  const struct {
    std::string message;
    std::string systems;
    std::string error;
  } cases[] = {
      {"{" + INC + R"(,"CYC1":{"state":"idle"}})", "[" + INC_LISTED + "]", ""},
      {"null", "[]", ""},
      {"{}", "[]", ""},
      {"5", "[]", ""},
      {R"({"A":{"state":"idle"},"B":{"state":true}})", "[]", ""},
      {R"([{"state":"running","nickname":"Left","rest_port":"x","opc_port":null}])",
       R"([{"name":"Left","services":[{"port":"x","service":"ai-json"},{"port":null,"service":"ai-opcxml"}]}])", ""},
      // members in key order: INC1 is visited before ZZZ
      {"{" + INC + R"(,"ZZZ":{"state":"running","nickname":"","name":"X","rest_port":1}})", "[" + INC_LISTED + "]",
       "missing member 'opc_port'"},
      {R"({"A":{"state":"running","nickname":"","name":"X","opc_port":1},)" + INC + "}", "[]",
       "missing member 'rest_port'"},
      {"{" + INC + R"(,"Z":{"nickname":""}})", "[" + INC_LISTED + "]", "missing member 'state'"},
      {"{" + INC + R"(,"Z":[1]})", "[" + INC_LISTED + "]", "entry is not an object"},
      {R"([{"state":"running","nickname":5,"rest_port":1,"opc_port":2}])", "[]", "member 'nickname' is not a string"},
      {R"([{"state":"running","nickname":"","rest_port":1,"opc_port":2}])", "[]", "missing member 'name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto built = build_services_document(json(c.message.c_str()));
    // Even with an error the document always has the "systems" member.
    EXPECT_EQ(built.document, nlohmann::json({{"systems", json(c.systems.c_str())}}));
    EXPECT_EQ(built.error.value_or(""), c.error);
  }
}

}  // namespace

namespace {

// The rows shared with the bridge configurator's reader, whose results differ on purpose.
TEST(BoardRecordTest, SharedVectors) {
  for (const auto& row : kx::testsupport::board_record_vectors(md5_hex)) {
    const std::string content = row.line1 + "\n" + row.line2 + "\n";
    // Each row compares the serial number of a valid reading, or the error text of an invalid one.
    const auto reading = row.generation == 1 ? parse_eeprom_ltbox1(content) : parse_eeprom_ltbox2(content);
    EXPECT_EQ(reading.identity ? reading.identity->serial_number : reading.error, row.system_information) << row.line1;
  }
}

}  // namespace
