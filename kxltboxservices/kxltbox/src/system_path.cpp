/*
 * Prefixes absolute paths with the KX_ROOT directory after stripping its trailing slashes, so
 * KX_ROOT "/tmp/r/" turns "/etc/x" into "/tmp/r/etc/x". Relative paths, and an unset or empty
 * KX_ROOT, leave the path unchanged.
 */
#include "kxltbox/system_path.hpp"

#include <cstdlib>

namespace kxltbox {

std::string system_path(std::string_view path) {
  const char* root = std::getenv("KX_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path.front() != '/') {
    return std::string(path);
  }
  std::string resolved(root);
  while (!resolved.empty() && resolved.back() == '/') {
    resolved.pop_back();
  }
  resolved.append(path);
  return resolved;
}

}  // namespace kxltbox
