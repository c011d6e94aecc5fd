// The system information service's first-generation board-record reader. On short lines its split
// is checked against the regular expression it stands for.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz_check.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

KX_FUZZ_TARGET(systeminfo_eeprom_ltbox1) {
  using namespace kx::gateway::systeminfo;
  const std::string text = kx::fuzz::text_of(data, size);
  const auto reading = parse_eeprom_ltbox1(text);
  // The reader returns exactly one of two shapes: an identity with an empty error, or no identity
  // with an error text.
  kx::fuzz::check(reading.identity.has_value() == reading.error.empty(), "an identity or an error");
  // When there is no newline, find gives npos and substr keeps the whole input as the line.
  const std::string line = text.substr(0, text.find('\n'));
  if (reading.identity) {
    const auto& identity = *reading.identity;
    // The comparison covers the address length plus one, so the line must start with the Ethernet
    // address followed directly by ";"; for address "ab" the line must begin "ab;".
    kx::fuzz::check(line.compare(0, identity.mac_address_ethernet.size() + 1, identity.mac_address_ethernet + ";") == 0,
                    "field 1 starts the line");
    kx::fuzz::check(identity.mac_address_wlan.empty(), "no WLAN address");
  }
  // Only lines of at most 64 bytes go through the expression, whose five greedy groups can
  // backtrack over the whole line.
  if (line.size() <= 64) {
    // Each group needs at least one character; when there are extra ";" the greedy first group
    // absorbs them.
    static const std::regex pattern("^(.+);(.+);(.+);(.+);(.+)$", std::regex::ECMAScript);
    std::smatch match;
    const bool matches = std::regex_match(line, match, pattern);
    if (!matches) {
      kx::fuzz::check(reading.error == "invalid eeprom data format", "no match is a format error");
    } else if (reading.identity) {
      kx::fuzz::check(reading.identity->mac_address_ethernet == match[1].str() &&
                          reading.identity->serial_number == match[2].str(),
                      "the fields of the pattern");
    } else {
      // For "a;b;c;d;X" the digest of "a;b;c;d;" is compared with "X"; a matching line may only be
      // refused for that mismatch.
      kx::fuzz::check(reading.error == "inconsistent eeprom data" &&
                          md5_hex(line.substr(0, line.size() - match[5].length())) != match[5].str(),
                      "a match fails only on the digest");
    }
  }
  return 0;
}
