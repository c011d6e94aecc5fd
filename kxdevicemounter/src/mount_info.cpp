/*
 * Reads mount points out of a mountinfo table and picks the ones below a directory in an order
 * that unmounts children before parents. The parser keeps the fifth whitespace-separated field of
 * each line. It then decodes the kernel's three-digit octal escapes. The selection filters by path
 * prefix and sorts by the number of slashes.
 */
#include "mount_info.hpp"

#include <algorithm>
#include <cstddef>

namespace kx::gateway {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::string unescape(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash followed by three octal digits inside the field, so a trailing
    // or short "\12" is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      // For example "\040" gives 0*64 + 4*8 + 0 = 32, a space.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      text.push_back(static_cast<char>(value & 0xff));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

std::size_t depth(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

std::vector<std::string> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::string> mount_points;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
    // Fields: id, parent id, major:minor, root, mount point, ...
    std::size_t position = 0;
    std::string_view field;
    int index = 0;
    // Runs of spaces are skipped, so field ends as the fifth non-empty field, the mount point.
    while (index < 5 && position < line.size()) {
      while (position < line.size() && line[position] == ' ') {
        ++position;
      }
      const std::size_t start = position;
      while (position < line.size() && line[position] != ' ') {
        ++position;
      }
      if (position > start) {
        field = line.substr(start, position - start);
        ++index;
      }
    }
    if (index == 5) {
      mount_points.push_back(unescape(field));
    }
  }
  return mount_points;
}

std::vector<std::string> mount_points_below(const std::vector<std::string>& mount_points,
                                            const std::string& directory) {
  const std::string prefix = directory + "/";
  std::vector<std::string> below;
  for (auto it = mount_points.rbegin(); it != mount_points.rend(); ++it) {
    // Requiring a longer string than the prefix excludes the directory itself.
    if (it->size() > prefix.size() && it->compare(0, prefix.size(), prefix) == 0) {
      below.push_back(*it);
    }
  }
  // stable_sort keeps the reversed table order among equal depths, so the latest of several mounts
  // stacked on one point comes first.
  std::stable_sort(below.begin(), below.end(),
                   [](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return below;
}

}  // namespace kx::gateway
