#pragma once

#include <string>

namespace kx::gateway {

/// True when the serial number can go into topics and file names unchanged: false for "." and
/// ".." and for texts holding "/", "+", "#", NUL or a control character. The empty text passes.
bool is_safe_serial_number(const std::string& text);

}  // namespace kx::gateway
