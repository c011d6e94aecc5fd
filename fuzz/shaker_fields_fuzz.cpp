// Shaker field conversions: any field gives a value or none, and a value written as an
// argument reads back the same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_fields_fuzz {

namespace shaker = kx::device::shaker;
using kx::fuzz::check;

KX_FUZZ_TARGET(shaker_fields) {
  const std::string field = kx::fuzz::text_of(data, size);
  if (const auto v = shaker::readUnsigned(field)) check(shaker::readUnsigned(shaker::formatUnsigned(*v)) == v, "unsigned");
  if (const auto v = shaker::readSigned(field)) check(shaker::readSigned(shaker::formatSigned(*v)) == v, "signed");
  if (const auto v = shaker::readByte(field)) check(shaker::readByte(shaker::formatByte(*v)) == v, "byte");
  if (const auto v = shaker::readFlag(field)) check(shaker::readFlag(shaker::formatFlag(*v)) == v, "flag");
  if (const auto v = shaker::readFloat(field); v && std::isfinite(*v) && std::fabs(*v) < 1e30f) {
    const auto back = shaker::readFloat(shaker::formatFloat(*v));
    check(back.has_value() && std::fabs(*back - *v) <= 0.05f + std::fabs(*v) * 1e-6f, "float");
  }
  check(shaker::readCharacter(field) == (field.empty() ? '\0' : field[0]), "character");
  return 0;
}

}  // namespace shaker_fields_fuzz
