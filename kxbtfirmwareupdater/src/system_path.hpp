#pragma once

#include <string>
#include <string_view>

namespace kx::btfirmware {

/// The environment variable naming the directory that prefixes every fixed system path.
inline constexpr std::string_view ROOT_ENVIRONMENT_VARIABLE = "KX_ROOT";

/// An absolute path with the directory of $KX_ROOT in front when that is set and not empty
/// (its trailing slashes dropped); other paths, and every path without KX_ROOT, unchanged.
std::string system_path(std::string_view path);

}  // namespace kx::btfirmware
