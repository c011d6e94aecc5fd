#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::gateway {

/// The mount points of a mount table in the form of /proc/self/mountinfo, one per line in the
/// table's order, with the kernel's octal escapes ("\040" and the like) decoded. Lines with fewer
/// than five fields are skipped.
std::vector<std::string> parse_mount_points(std::string_view mountinfo);

/// The mount points strictly below the directory (a path without trailing "/"), deepest first;
/// mounts stacked on one point keep their reverse table order.
std::vector<std::string> mount_points_below(const std::vector<std::string>& mount_points,
                                            const std::string& directory);

}  // namespace kx::gateway
