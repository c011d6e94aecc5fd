// Both layouts of the board identity record and the model line. The first byte picks the
// generation; the rest is cut into lines as the EEPROM reader does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kxbridgeconfigurator/board_identity.hpp"

KX_FUZZ_TARGET(bridge_eeprom) {
  if (size == 0) {
    return 0;
  }
  const auto generation = (data[0] & 1) != 0 ? kxbridgeconfigurator::HardwareGeneration::Second
                                             : kxbridgeconfigurator::HardwareGeneration::First;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < 2) {
    const auto feed = text.find('\n', start);
    lines.push_back(text.substr(start, feed == std::string::npos ? std::string::npos : feed - start));
    start = feed == std::string::npos ? text.size() : feed + 1;
  }
  const auto record = kxbridgeconfigurator::parse_eeprom_lines(generation, lines);
  // The serial number goes into configuration: an accepted one is always safe there.
  kx::fuzz::check(!record.ok() || kxbridgeconfigurator::is_safe_serial_number(record.value().serial_number),
                  "an accepted serial number is safe");
  (void)kxbridgeconfigurator::parse_device_model(text);
  return 0;
}
