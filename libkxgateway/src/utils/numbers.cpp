#include "kx/gateway/utils/numbers.hpp"

#include <cmath>
#include <stdexcept>

namespace kx::gateway {

std::uint16_t to_port(std::uint64_t number) {
  if (number >= 65536) {
    throw std::out_of_range("invalid port value");
  }
  return static_cast<std::uint16_t>(number);
}

std::uint16_t to_port(const std::string& text) {
  const int number = std::stoi(text);
  // A negative number taken as unsigned is far above the port range.
  return to_port(static_cast<std::uint64_t>(static_cast<std::int64_t>(number)));
}

double round_to(int digits, double value) {
  const double factor = std::pow(10.0, digits);
  return std::round(value * factor) / factor;
}

}  // namespace kx::gateway
