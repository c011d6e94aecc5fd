/*
 * Checks system_path, which puts the KX_ROOT directory in front of absolute paths. An unset or
 * empty KX_ROOT leaves the path unchanged, a trailing slash on the root is not doubled, and
 * relative paths are never prefixed.
 */
#include "kx/gateway/system_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kx::gateway::system_path;

TEST(SystemPathTest, PrefixesAbsolutePathsWithTheRootDirectory) {
  struct Case {
    const char* root;  // nullptr: unset
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/etc/korvalune/gateway/mqtt.conf", "/etc/korvalune/gateway/mqtt.conf"},
      {"", "/data/port_map.json", "/data/port_map.json"},
      {"/tmp/r", "/etc/korvalune/gateway/mqtt.conf", "/tmp/r/etc/korvalune/gateway/mqtt.conf"},
      {"/tmp/r/", "/mnt/usb", "/tmp/r/mnt/usb"},
      {"/tmp/r", "relative/file", "relative/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The variable changes between cases, so system_path must read it on each call; it is unset at
    // the end for later tests.
    if (c.root == nullptr) {
      ::unsetenv("KX_ROOT");
    } else {
      ::setenv("KX_ROOT", c.root, 1);
    }
    EXPECT_EQ(system_path(c.path), c.expected);
  }
  ::unsetenv("KX_ROOT");
}

}  // namespace
