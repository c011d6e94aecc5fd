/*
 * Rejects "." and "..", and any text holding '/', '+', '#', a control byte below 0x20 or 0x7f;
 * empty text passes.
 */
#include "kx/gateway/serial_number.hpp"

#include <algorithm>

namespace kx::gateway {

bool is_safe_serial_number(const std::string& text) {
  if (text == "." || text == "..") {
    return false;
  }
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '+' || c == '#' || byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace kx::gateway
