#pragma once

#include <cstddef>
#include <string>

namespace kx::gateway::zeroconf_names {

/// The longest DNS-SD instance name in bytes (one DNS label).
constexpr std::size_t MAX_NAME_BYTES = 63;
/// Bytes kept free when a too long name is shortened, so that " #NN" still fits.
constexpr std::size_t RENAME_ROOM = 4;

/// The longest prefix of text with at most max_bytes bytes that ends at a UTF-8 character
/// boundary.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes);

/// name itself when it fits in MAX_NAME_BYTES, otherwise its prefix of at most
/// MAX_NAME_BYTES - RENAME_ROOM bytes, cut at a character boundary.
std::string shorten_service_name(const std::string& name);

/// The next name after a collision: "Lab" becomes "Lab #1", "Lab #3" becomes "Lab #4", a name
/// ending in a lone "#" gets the number 1; a number too large to count on restarts at 1. The
/// prefix is shortened when needed so that the result fits in MAX_NAME_BYTES.
void next_service_name(std::string& name);

}  // namespace kx::gateway::zeroconf_names
