#pragma once

#include <cstdint>
#include <string>

namespace kx::gateway {

/// The number as a TCP/UDP port; throws std::out_of_range "invalid port value" from 65536 on.
std::uint16_t to_port(std::uint64_t number);
/// The leading decimal number of the text (white space skipped, reading stops at the first
/// non-digit) as a port. Throws std::invalid_argument "stoi" without digits, std::out_of_range
/// "stoi" outside the int range and std::out_of_range "invalid port value" for negative numbers
/// and numbers from 65536 on.
std::uint16_t to_port(const std::string& text);

/// value rounded to digits decimal places (halves away from zero); digits may be zero or negative.
double round_to(int digits, double value);

}  // namespace kx::gateway
