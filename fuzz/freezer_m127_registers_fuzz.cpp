// Modbus freezer register values: texts, versions, durations and DCBA floats; texts and floats
// read back as written.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/freezer/m127_registers.hpp"
#include "kx/device/serial/register_accessors.hpp"

namespace freezer_m127_registers_fuzz {

namespace M127 = kx::device::freezer::M127;

// Pairs the input bytes big-endian into 16-bit register values, dropping an odd last byte. It
// checks text conversion both ways, then walks register pairs through the version, duration and
// float readers. Without the NUL flag the text keeps every character, so it maps back to the same
// registers; with the flag it is a NUL-free prefix of that text.
KX_FUZZ_TARGET(freezer_m127_registers) {
  std::vector<std::uint16_t> values(size / 2);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
  const std::string all = M127::text_from_registers(values.data(), values.size(), false);
  kx::fuzz::check(all.size() == values.size() * 2, "text of two characters per register");
  kx::fuzz::check(M127::registers_from_text(all, values.size()) == values, "text round trip");
  const std::string id = M127::text_from_registers(values.data(), values.size(), true);
  kx::fuzz::check(id.find('\0') == std::string::npos && all.compare(0, id.size(), id) == 0, "text ends at NUL");
  // Steps by two and needs i + 1 in range, so five registers give the pairs (0,1) and (2,3) and
  // the last one is skipped.
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    (void)M127::version_from_register(values[i]).toString();
    (void)M127::seconds_from_registers(values[i], values[i + 1]);
    kx::fuzz::check(M127::signed_duration_from_registers(values[i], values[i + 1]).count() >= 0, "duration sign");
    const float value = kx::device::registers::float_from_dcba(values[i], values[i + 1]);
    const auto pair = kx::device::registers::dcba_from_float(value);
    // Every register pair must come back bit for bit after going to a float and back.
    kx::fuzz::check(pair[0] == values[i] && pair[1] == values[i + 1], "float round trip");
  }
  return 0;
}

}  // namespace freezer_m127_registers_fuzz
