// Mount tables in the form of /proc/self/mountinfo into the mounter's table reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.hpp"
#include "mount_info.hpp"

KX_FUZZ_TARGET(mount_info) {
  const std::string_view table(reinterpret_cast<const char*>(data), size);
  const auto points = kx::gateway::parse_mount_points(table);
  const auto below = kx::gateway::mount_points_below(points, "/mnt/usb");
  if (below.size() > points.size()) {
    __builtin_trap();
  }
  return 0;
}
