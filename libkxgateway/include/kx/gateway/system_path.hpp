#pragma once

#include <string>
#include <string_view>

namespace kx::gateway {

/// Environment variable naming a directory under which every fixed system path is looked up.
inline constexpr std::string_view ROOT_ENVIRONMENT_VARIABLE = "KX_ROOT";

/// Resolves a fixed absolute system path ("/etc/korvalune/gateway/mqtt.conf", "/data/…", "/run/…",
/// "/mnt/usb", "/proc/device-tree/model", …) for this process: prefixed by the directory in $KX_ROOT
/// when that variable is set and not empty, unchanged otherwise. Relative paths are returned unchanged.
std::string system_path(std::string_view path);

}  // namespace kx::gateway
