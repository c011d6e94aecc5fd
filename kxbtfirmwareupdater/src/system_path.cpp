/*
 * Puts $KX_ROOT in front of absolute paths, trailing slashes dropped: root "/tmp/r//" and "/a"
 * give "/tmp/r/a", and root "/" leaves "/a" unchanged.
 */
#include "system_path.hpp"

#include <cstdlib>

namespace kx::btfirmware {

std::string system_path(std::string_view path) {
  const char* root = std::getenv(std::string(ROOT_ENVIRONMENT_VARIABLE).c_str());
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

}  // namespace kx::btfirmware
