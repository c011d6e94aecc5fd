// Shaker substitute serial numbers: any texts and numbers give "SHAKER" and 11 base64url
// characters that decode back to the platform's hash of their text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "fuzz_check.hpp"
#include "kx/device/shaker/protocol.hpp"

namespace shaker_substitute_fuzz {

namespace shaker = kx::device::shaker;
using kx::fuzz::check;

namespace {

// Reads 11 base64url characters as 64 bits: the first ten give 6 bits each, and the eleventh
// carries the last 4 bits in its top bits. Its two low bits must be 0, so its index must be
// divisible by 4; for example, 'E' (index 4) gives 0001.
std::uint64_t decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const auto index = alphabet.find(text[i]);
    check(index != std::string::npos, "alphabet");
    value = (value << 6) | index;
  }
  const auto last = alphabet.find(text[10]);
  check(last != std::string::npos && last % 4 == 0, "last character from 4 bits and two 0 bits");
  return (value << 4) | (last >> 2);
}

}  // namespace

KX_FUZZ_TARGET(shaker_substitute) {
  // Up to 12 leading bytes fill three numbers, which stay 0 when the input is shorter. The rest is
  // split in half, and an odd extra character goes to the second half.
  std::uint32_t numbers[3] = {};
  const std::size_t n = size < sizeof numbers ? size : sizeof numbers;
  std::memcpy(numbers, data, n);
  const std::string rest = kx::fuzz::text_of(data + n, size - n);
  const std::string first = rest.substr(0, rest.size() / 2);
  const std::string second = rest.substr(rest.size() / 2);
  const std::string serial = shaker::substituteSerialNumber(first, second, numbers[0], numbers[1], numbers[2]);
  check(serial.size() == 17 && serial.compare(0, 6, "SHAKER") == 0, "17 characters after SHAKER");
  // The hash covers both texts and the three decimal numbers, joined with no separator.
  const std::string text =
      first + second + std::to_string(numbers[0]) + std::to_string(numbers[1]) + std::to_string(numbers[2]);
  const std::uint64_t hash = shaker::hashBytes(text);
  check(decode(serial.substr(6)) == hash, "encoding reads back");
  // hashBytes is compared with std::hash only where size_t has 64 bits.
  if constexpr (sizeof(std::size_t) == 8) check(hash == std::hash<std::string>{}(text), "the platform's hash");
  return 0;
}

}  // namespace shaker_substitute_fuzz
