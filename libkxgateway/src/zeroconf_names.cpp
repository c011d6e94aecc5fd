/*
 * Builds DNS-SD instance names that fit in one 63-byte label. utf8_prefix cuts text at a UTF-8
 * character boundary. shorten_service_name trims an overlong name and leaves RENAME_ROOM bytes
 * free. next_service_name appends or increments a "#N" suffix after a collision, shortening the
 * base so the whole name stays within the limit.
 */
#include "zeroconf_names.hpp"

#include <limits>
#include <regex>
#include <stdexcept>

namespace kx::gateway::zeroconf_names {

std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t cut = max_bytes;
  // Back up while the byte at the cut continues a multi-byte character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string shorten_service_name(const std::string& name) {
  if (name.size() <= MAX_NAME_BYTES) {
    return name;
  }
  // A 70-byte ASCII name becomes its first 59 bytes.
  return utf8_prefix(name, MAX_NAME_BYTES - RENAME_ROOM);
}

void next_service_name(std::string& name) {
  static const std::regex numbered("(.+)(#\\d*)+");
  std::smatch match;
  std::string base;
  std::string suffix;
  if (!std::regex_match(name, match, numbered)) {
    base = name;
    suffix = " #1";
  } else {
    base = match[1].str();
    const std::string digits = match[2].str().substr(1);
    unsigned long long number = 0;
    try {
      number = digits.empty() ? 0 : std::stoull(digits);
    } catch (const std::out_of_range&) {
      number = std::numeric_limits<unsigned long long>::max();
    }
    // "Lab #3" matches with base "Lab " and digits "3", giving "#4". A count too large for
    // unsigned long long, or equal to its maximum, restarts at 1 instead of wrapping to 0.
    number = number == std::numeric_limits<unsigned long long>::max() ? 1 : number + 1;
    suffix = "#" + std::to_string(number);
  }
  // Subtracting the suffix length keeps the result at most 63 bytes; "Lab" becomes "Lab #1", six
  // bytes.
  name = utf8_prefix(base, MAX_NAME_BYTES - suffix.size()) + suffix;
}

}  // namespace kx::gateway::zeroconf_names
