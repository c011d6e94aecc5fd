#pragma once

#include <string>
#include <string_view>

namespace kxltbox {

/// Resolves a fixed absolute system path ("/etc/korvalune/gateway/mqtt.conf", …): prefixed by the
/// directory in $KX_ROOT when that variable is set and not empty, unchanged otherwise.
/// Relative paths are returned unchanged.
std::string system_path(std::string_view path);

}  // namespace kxltbox
