#pragma once

#include <string_view>

namespace kx::gateway {

/// Base of the unit-class identifiers of every device program's units.
inline constexpr std::string_view UNIT_CLASS_BASE = "http://schemas.korvalune.com";

}  // namespace kx::gateway
