#pragma once

// Header-only. Board identity records read by both readers of the system: the system information
// service's and the bridge configurator's. They differ on purpose (paths, field rules, required
// members, digest trimming); this one table shows each difference with the result of each reader.

#include <string>
#include <vector>

namespace kx::testsupport {

struct BoardRecordVector {
  int generation;          // 1 or 2
  std::string line1;       // the first line, without its line feed
  std::string line2;       // the second line (generation 2), without its line feed
  std::string system_information;  // the serial number it reads, or its error text
  std::string bridge_configurator;  // the serial number it reads, or the start of its error text
};

/// The rows; digest_of is the reader's MD5 as 32 lower-case hexadecimal digits.
template <typename Digest>
std::vector<BoardRecordVector> board_record_vectors(Digest digest_of) {
  const std::string full = R"({"serial_number":"S","part_number":"P","manufacturing_date":"D","mac_ethernet":"E"})";
  const std::string brief = R"({"serial_number":"S","mac_ethernet":"E"})";
  const std::string null_wlan = R"({"serial_number":"S","part_number":"P","manufacturing_date":"D","mac_ethernet":"E","mac_wlan":null})";
  std::string upper = digest_of(full + "\n");
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return {
      {1, "E;S;P;D;" + digest_of("E;S;P;D;"), "", "S", "S"},
      // surplus separators: field 1 of the one, too many fields for the other
      {1, "a;b;c;d;e;" + digest_of("a;b;c;d;e;"), "", "c", "Invalid EEPROM data format"},
      // an empty field
      {1, "E;S;;D;" + digest_of("E;S;;D;"), "", "invalid eeprom data format", "S"},
      // blanks around the digest
      {1, "E;S;P;D; " + digest_of("E;S;P;D;") + " ", "", "inconsistent eeprom data", "S"},
      {2, full, digest_of(full + "\n"), "S", "S"},
      // without part number and manufacturing date
      {2, brief, digest_of(brief + "\n"), "S", "Invalid EEPROM data format: Error parsing json data"},
      // a null WLAN address
      {2, null_wlan, digest_of(null_wlan + "\n"), "invalid eeprom data format", "S"},
      {2, full, upper, "inconsistent eeprom data", "EEPROM data corrupted (invalid hash)."},
  };
}

}  // namespace kx::testsupport
