// Shaker field conversions: any field gives a value or none, a value written as an argument
// reads back the same, and a leading decimal number is its own value within its type's range and
// none beyond it, never the type's limit.
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_fields_fuzz {

namespace shaker = kx::device::shaker;
using kx::fuzz::check;

/// The leading decimal integer of a field as a stream reads it (white space, a sign, digits):
/// none without digits; its magnitude capped above every range looked at; whether a fraction or
/// an exponent may follow.
struct Leading {
  bool negative = false;
  long double magnitude = 0;
  bool whole = true;
};

std::optional<Leading> leading_integer(const std::string& field) {
  std::size_t at = 0;
  while (at < field.size() && std::isspace(static_cast<unsigned char>(field[at]))) ++at;
  Leading number;
  if (at < field.size() && (field[at] == '+' || field[at] == '-')) number.negative = field[at++] == '-';
  const std::size_t digits = at;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    number.magnitude = std::fmin(number.magnitude * 10 + (field[at] - '0'), 1e45L);
  }
  if (at == digits) return std::nullopt;
  number.whole = at == field.size() || (field[at] != '.' && field[at] != 'e' && field[at] != 'E');
  return number;
}

/// What a conversion of type range [low, high] must give for the leading integer.
std::optional<long double> in_range(const Leading& number, long double low, long double high) {
  const long double value = number.negative ? -number.magnitude : number.magnitude;
  if (value < low || value > high) return std::nullopt;
  return value;
}

KX_FUZZ_TARGET(shaker_fields) {
  const std::string field = kx::fuzz::text_of(data, size);
  if (const auto v = shaker::readUnsigned(field)) check(shaker::readUnsigned(shaker::formatUnsigned(*v)) == v, "unsigned");
  if (const auto v = shaker::readSigned(field)) check(shaker::readSigned(shaker::formatSigned(*v)) == v, "signed");
  if (const auto v = shaker::readByte(field)) check(shaker::readByte(shaker::formatByte(*v)) == v, "byte");
  if (const auto v = shaker::readFlag(field)) check(shaker::readFlag(shaker::formatFlag(*v)) == v, "flag");
  if (const auto v = shaker::readFloat(field)) {
    check(std::isfinite(*v), "a float read is finite");
    if (std::fabs(*v) < 1e30f) {
      const auto back = shaker::readFloat(shaker::formatFloat(*v));
      check(back.has_value() && std::fabs(*back - *v) <= 0.05f + std::fabs(*v) * 1e-6f, "float");
    }
  }
  check(shaker::readCharacter(field) == (field.empty() ? '\0' : field[0]), "character");

  if (const std::optional<Leading> number = leading_integer(field)) {
    const auto as = [](const auto& read) -> std::optional<long double> {
      if (!read) return std::nullopt;
      return static_cast<long double>(*read);
    };
    check(as(shaker::readUnsigned(field)) == in_range(*number, 0, 4294967295.0L), "unsigned in its range");
    check(as(shaker::readSigned(field)) == in_range(*number, -2147483648.0L, 2147483647.0L), "signed in its range");
    const auto byte = in_range(*number, -32768, 32767);
    check(as(shaker::readByte(field)) ==
              (byte ? std::optional<long double>(static_cast<std::uint16_t>(static_cast<std::int16_t>(*byte)) & 0xffU)
                    : std::nullopt),
          "byte: the low 8 bits of a 16-bit number");
    check(shaker::readFlag(field) == (number->magnitude != 0), "flag: any number but 0");
    // A whole number far beyond the float range is no float (a fraction or an exponent after
    // the digits may move it).
    if (number->whole && number->magnitude > 2.0L * FLT_MAX) {
      check(!shaker::readFloat(field).has_value(), "float beyond its range");
    }
  }
  return 0;
}

}  // namespace shaker_fields_fuzz
