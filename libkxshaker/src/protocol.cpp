/*
 * Translates between command arguments and the shaker's line protocol. The format functions give
 * each argument's text, buildCommandLine joins these texts behind the mnemonic, and splitReply
 * cuts a reply into trimmed fields. The read functions then convert one field each, answering an
 * empty optional instead of throwing. Floats are written, and all numbers read, in the classic
 * locale, so the decimal point is '.' whatever the global locale. The rest derives a substitute
 * serial number by hashing identity texts, and a type and type name from a serial number.
 */
#include "kx/device/shaker/protocol.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace kx::device::shaker {

namespace {

constexpr char white_space[] = " \t\r\n\v\f";

// What an extraction of a number of type T found.
enum class Extracted { number, none, out_of_range };

// Extraction of T as far as the text holds a number. A number beyond the type's range is
// out_of_range, never the type's limit; so is a negative one for an unsigned type, which the
// stream would wrap.
template <typename T>
std::pair<Extracted, T> extract(const std::string& field) {
  std::istringstream in(field);
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  // A failed read leaves 0 when no number was found and the type's limit when the number
  // overflowed, which tells the two apart: "abc" is none, while "99999999999" read as uint32 is
  // out_of_range.
  if (in.fail()) return {value == T{} ? Extracted::none : Extracted::out_of_range, T{}};
  if constexpr (std::is_unsigned_v<T>) {
    const std::size_t first = field.find_first_not_of(white_space);
    // Example: "-5" read as uint32 gives 4294967291, so a leading minus with a non-zero result is
    // rejected; "-0" still reads as 0.
    if (value != T{} && first != std::string::npos && field[first] == '-') return {Extracted::out_of_range, T{}};
  }
  return {Extracted::number, value};
}

// The number, or none when the field holds no number of T's range.
template <typename T>
std::optional<T> number(const std::string& field) {
  const auto [found, value] = extract<T>(field);
  if (found != Extracted::number) return std::nullopt;
  return value;
}

}  // namespace

std::string formatUnsigned(std::uint32_t value) { return std::to_string(value); }

std::string formatSigned(std::int32_t value) { return std::to_string(value); }

std::string formatByte(std::uint8_t value) { return std::to_string(static_cast<unsigned>(value)); }

std::string formatFlag(bool value) { return value ? "1" : "0"; }

// Fixed with one decimal: 36.94 gives "36.9" and 5 gives "5.0".
std::string formatFloat(float value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(1);
  out << value;
  return out.str();
}

namespace {

// The explicit length of 3 puts the NUL in the set; a plain literal would end before it.
const std::string line_breakers("\r\n\0", 3);

}  // namespace

// CR ends the command line and LF or NUL would split or cut it, so such an argument throws before
// any line is built; formatText applies the same set to a whole text.
std::string formatCharacter(char value) {
  if (line_breakers.find(value) != std::string::npos)
    throw std::invalid_argument("character argument is a line end or NUL");
  return std::string(1, value);
}

std::string formatText(const std::string& value) {
  if (value.find_first_of(line_breakers) != std::string::npos)
    throw std::invalid_argument("text argument holds a line end or NUL");
  return value;
}

// Example: "CS" with {"120"} gives "CS 120\r", and a mnemonic with no arguments gives just the
// mnemonic and CR.
std::string buildCommandLine(const std::string& mnemonic, const std::vector<std::string>& arguments) {
  std::string line = mnemonic;
  for (const auto& argument : arguments) {
    line += ' ';
    line += argument;
  }
  line += '\r';
  return line;
}

std::vector<std::string> splitReply(const std::string& reply, char separator) {
  // Every byte is looked at a bounded number of times: the trim stays inside its piece.
  const auto white = [](char c) {
    return std::char_traits<char>::find(white_space, sizeof white_space - 1, c) != nullptr;
  };
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t end = reply.find(separator, start);
    if (end == std::string::npos) end = reply.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && white(reply[first])) ++first;
    while (last > first && white(reply[last - 1])) --last;
    // Empty pieces are dropped, so "1\t\t2 \r\n" split at tab gives {"1", "2"}, and an empty reply
    // gives no fields.
    if (first < last) fields.push_back(reply.substr(first, last - first));
    start = end + 1;
  }
  return fields;
}

std::optional<std::uint32_t> readUnsigned(const std::string& field) { return number<std::uint32_t>(field); }

std::optional<std::int32_t> readSigned(const std::string& field) { return number<std::int32_t>(field); }

std::optional<std::uint8_t> readByte(const std::string& field) {
  const auto value = number<std::int16_t>(field);
  if (!value) return std::nullopt;
  // The field is read as int16 and cut to its low eight bits: "255" gives 255, "256" gives 0, "-1"
  // gives 255, and "40000" is none.
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(*value) & 0xffU);
}

std::optional<bool> readFlag(const std::string& field) {
  // Any number but 0 is true, however large.
  const auto [found, value] = extract<long>(field);
  if (found == Extracted::none) return std::nullopt;
  // A number too large for long is still a number, so it reads as true; only a field with no
  // number is none.
  return found == Extracted::out_of_range || value != 0;
}

std::optional<float> readFloat(const std::string& field) { return number<float>(field); }

char readCharacter(const std::string& field) { return field.empty() ? '\0' : field.front(); }

// Mixes the bytes eight at a time, each block loaded little-endian whatever the host, then the 1
// to 7 leftover bytes (13 bytes give one block and a 5-byte tail), then a final mix. The result
// therefore depends only on the bytes and their count.
std::uint64_t hashBytes(const std::string& bytes) {
  constexpr std::uint64_t multiplier = 0xc6a4a7935bd1e995ULL;
  constexpr std::uint64_t seed = 0xc70f6907ULL;
  const auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto load = [&bytes](std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  const std::size_t length = bytes.size();
  std::uint64_t hash = seed ^ (length * multiplier);
  const std::size_t whole = length & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t data = mix(load(at, 8) * multiplier) * multiplier;
    hash = (hash ^ data) * multiplier;
  }
  if ((length & 7) != 0) hash = (hash ^ load(whole, length & 7)) * multiplier;
  return mix(mix(hash) * multiplier);
}

// Ten characters of six bits each cover bit 63 down to bit 4, and an eleventh takes the low four
// bits shifted up by two, giving 11 characters for 64 bits.
std::string encodeHash(std::uint64_t hash) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  for (int shift = 58; shift >= 4; shift -= 6) text += alphabet[(hash >> shift) & 0x3f];
  text += alphabet[(hash & 0xf) << 2];
  return text;
}

// The five values are joined without separators before hashing, and the result is "SHAKER"
// followed by the 11 encoded characters.
std::string substituteSerialNumber(const std::string& versionFirst, const std::string& versionSecond,
                                   std::uint32_t temperatureCalibration, std::uint32_t rtdCalibration,
                                   std::uint32_t temperaturePGain) {
  const std::string text = versionFirst + versionSecond + std::to_string(temperatureCalibration) +
                           std::to_string(rtdCalibration) + std::to_string(temperaturePGain);
  return "SHAKER" + encodeHash(hashBytes(text));
}

namespace {

// Example: "ZQ41A7" qualifies and gives type "ZQ41" and name part "41"; "ZQ41" alone is too short
// and takes the fixed fallbacks.
bool qualifies(const std::string& serial) { return serial.size() > 4 && serial.compare(0, 2, "ZQ") == 0; }

}  // namespace

std::string typeOfSerialNumber(const std::string& serial) {
  return qualifies(serial) ? serial.substr(0, 4) : "ZQ4x";
}

std::string typenameOfSerialNumber(const std::string& serial) {
  return "Tavrino " + (qualifies(serial) ? serial.substr(2, 2) : std::string("4x")) + " Shaker";
}

}  // namespace kx::device::shaker
