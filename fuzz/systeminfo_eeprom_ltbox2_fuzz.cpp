// The system information service's second-generation board-record reader against the record's
// rules read here: line 1 (up to the first newline, which must come within MAX_EEPROM_BYTES when
// it is the only line) is a JSON object with the strings "mac_ethernet" and "serial_number" and
// optionally the string "mac_wlan"; line 2 is the MD5 digest of line 1 and its newline. The input
// is read as it is and, so that the record's rules are reached, with its first line's digest put
// after that line.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/json.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

namespace systeminfo_eeprom_ltbox2_fuzz {

namespace {

using namespace kx::gateway::systeminfo;
using kx::fuzz::check;

const std::string INVALID_FORMAT = "invalid eeprom data format";
const std::string INCONSISTENT = "inconsistent eeprom data";

bool text_member(const nlohmann::json& record, const char* name) {
  const auto member = record.find(name);
  return member != record.end() && member->is_string();
}

BoardReading expected_reading(const std::string& content) {
  const std::size_t end1 = content.find('\n');
  if (end1 == std::string::npos && content.size() >= MAX_EEPROM_BYTES) return {std::nullopt, INVALID_FORMAT};
  const std::string line1 = content.substr(0, end1);
  const std::string rest = end1 == std::string::npos ? std::string() : content.substr(end1 + 1);
  if (rest.substr(0, rest.find('\n')) != md5_hex(line1 + "\n")) return {std::nullopt, INCONSISTENT};
  nlohmann::json record;
  try {
    record = kx::utils::json::parse(line1);
  } catch (const nlohmann::json::exception&) {
    return {std::nullopt, INVALID_FORMAT};
  }
  if (!record.is_object() || !text_member(record, "mac_ethernet") || !text_member(record, "serial_number") ||
      (record.contains("mac_wlan") && !text_member(record, "mac_wlan"))) {
    return {std::nullopt, INVALID_FORMAT};
  }
  return {BoardIdentity{record.at("mac_ethernet").get<std::string>(), record.at("serial_number").get<std::string>(),
                        record.value("mac_wlan", std::string())},
          ""};
}

void check_reading(const std::string& content) {
  const BoardReading reading = parse_eeprom_ltbox2(content);
  const BoardReading expected = expected_reading(content);
  check(reading.error == expected.error, "the error of the record's rules");
  check(reading.identity.has_value() == expected.identity.has_value(), "an identity exactly for a valid record");
  if (reading.identity) {
    check(reading.identity->mac_address_ethernet == expected.identity->mac_address_ethernet &&
              reading.identity->serial_number == expected.identity->serial_number &&
              reading.identity->mac_address_wlan == expected.identity->mac_address_wlan,
          "the record's fields");
  }
}

}  // namespace

KX_FUZZ_TARGET(systeminfo_eeprom_ltbox2) {
  const std::string text = kx::fuzz::text_of(data, size);
  check_reading(text);
  const std::string line1 = text.substr(0, text.find('\n'));
  check_reading(line1 + "\n" + md5_hex(line1 + "\n") + "\n");
  return 0;
}

}  // namespace systeminfo_eeprom_ltbox2_fuzz
