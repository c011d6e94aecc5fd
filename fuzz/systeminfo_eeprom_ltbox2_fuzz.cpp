// The system information service's second-generation board-record reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/kxsysteminfo/system_information.hpp"

KX_FUZZ_TARGET(systeminfo_eeprom_ltbox2) {
  using namespace kx::gateway::systeminfo;
  const std::string text = kx::fuzz::text_of(data, size);
  const auto reading = parse_eeprom_ltbox2(text);
  kx::fuzz::check(reading.identity.has_value() == reading.error.empty(), "an identity or an error");
  if (reading.identity) {
    const std::string line1 = text.substr(0, text.find('\n'));
    kx::fuzz::check(text.compare(line1.size() + 1, 32, md5_hex(line1 + "\n")) == 0, "only a record with its digest");
  }
  return 0;
}
