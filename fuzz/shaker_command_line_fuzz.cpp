// Shaker command lines: any values give a line of the mnemonic and its arguments ending in its
// one CR, and every number argument reads back as the value it was made from.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_command_line_fuzz {

namespace shaker = kx::device::shaker;
using kx::fuzz::check;

namespace {

// A cursor over the fuzz bytes. take copies at most sizeof(T) of the remaining bytes into a zeroed
// value, in host byte order, and advances past them. When fewer bytes remain, the missing bytes
// stay 0 and size reaches 0, so taking past the end gives zeros without reading beyond the input.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  template <typename T>
  T take() {
    T value{};
    const std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace

KX_FUZZ_TARGET(shaker_command_line) {
  Input in{data, size};
  std::string mnemonic;
  // A letter A to Z, then '?', '=' or 'T' picked by the next byte modulo 3; for example, bytes 27
  // and 4 give "B=".
  mnemonic += static_cast<char>(in.take<std::uint8_t>() % 26 + 'A');
  mnemonic += "?=T"[in.take<std::uint8_t>() % 3];
  std::vector<std::string> arguments;
  // At most 12 arguments are made, and the loop stops when the input runs out.
  while (in.size > 0 && arguments.size() < 12) {
    std::string text;
    try {
      switch (in.take<std::uint8_t>() % 7) {
        case 0: {
          const auto v = in.take<std::uint32_t>();
          text = shaker::formatUnsigned(v);
          check(shaker::readUnsigned(text) == v, "unsigned reads back");
          break;
        }
        case 1: {
          const auto v = in.take<std::int32_t>();
          text = shaker::formatSigned(v);
          check(shaker::readSigned(text) == v, "signed reads back");
          break;
        }
        case 2: {
          const auto v = in.take<std::uint8_t>();
          text = shaker::formatByte(v);
          check(shaker::readByte(text) == v, "byte reads back");
          break;
        }
        case 3: {
          const bool v = (in.take<std::uint8_t>() & 1) != 0;
          text = shaker::formatFlag(v);
          check(shaker::readFlag(text) == v, "flag reads back");
          break;
        }
        case 4: {
          const auto v = in.take<float>();
          text = shaker::formatFloat(v);
          // Only finite values below 1e30 in magnitude must read back, within 0.05 plus a
          // millionth of the value; for v = 100, that allows 0.0501.
          if (std::isfinite(v) && std::fabs(v) < 1e30f) {
            const auto back = shaker::readFloat(text);
            check(back.has_value() && std::fabs(*back - v) <= 0.05f + std::fabs(v) * 1e-6f, "float reads back");
          }
          break;
        }
        case 5:
          text = shaker::formatCharacter(static_cast<char>(in.take<std::uint8_t>()));
          break;
        // Remainders 6: raw text of up to 15 bytes, cut to what is left, which formatText must
        // return unchanged.
        default: {
          const std::size_t length = in.take<std::uint8_t>() % 16;
          const std::size_t n = length < in.size ? length : in.size;
          const std::string raw(reinterpret_cast<const char*>(in.data), n);
          in.data += n;
          in.size -= n;
          text = shaker::formatText(raw);
          check(text == raw, "text as it is");
        }
      }
    } catch (const std::invalid_argument&) {
      // An argument whose formatting raised std::invalid_argument is left out, and the bytes it
      // took stay consumed.
      continue;
    }
    arguments.push_back(text);
  }
  const std::string line = shaker::buildCommandLine(mnemonic, arguments);
  std::string expected = mnemonic;
  for (const auto& argument : arguments) expected += " " + argument;
  // Each argument follows a single blank, and the line ends with one CR.
  check(line == expected + "\r", "mnemonic, blank-led arguments, CR");
  // The first CR, LF or NUL must be the last character, so no argument may hold any of them.
  check(line.find_first_of(std::string("\r\n\0", 3)) == line.size() - 1, "one CR, at the end");
  return 0;
}

}  // namespace shaker_command_line_fuzz
