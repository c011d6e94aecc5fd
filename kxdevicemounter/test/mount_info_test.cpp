/*
 * Checks the two helpers in mount_info: parse_mount_points, which takes the mount point field from
 * each mountinfo line and undoes the octal escapes, and mount_points_below, which picks the mount
 * points under a directory with the deepest first.
 */
#include "mount_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::gateway {
namespace {

TEST(MountInfoTest, ReadsTheMountPointField) {
  // Short and empty lines yield nothing. \040 is an escaped space and \134 an escaped backslash,
  // as in /proc/self/mountinfo.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "36 22 7:0 / /r/mnt/usb/ro/sda1 ro,nosuid,nodev,noatime - ext2 /dev/loop0 ro\n"
      "37 22 7:0 / /r/mnt/usb/a\\040b/sda1 rw - ext2 /dev/loop0 rw\n"
      "short line\n"
      "\n"
      "38 22 7:0 / /back\\134slash rw - ext2 /dev/loop0 rw";
  EXPECT_EQ(parse_mount_points(table),
            (std::vector<std::string>{"/", "/r/mnt/usb/ro/sda1", "/r/mnt/usb/a b/sda1", "/back\\slash"}));
  EXPECT_TRUE(parse_mount_points("").empty());
  // An escape cut short stays as literal text.
  EXPECT_EQ(parse_mount_points("1 2 3 4 /x\\04"), std::vector<std::string>{"/x\\04"});
}

TEST(MountInfoTest, SelectsMountsBelowADirectoryDeepestFirst) {
  const std::vector<std::string> points = {"/",          "/r/mnt/usb",         "/r/mnt/usb/ro/sda1",
                                           "/r/mnt/usbx/ro/sda1", "/r/mnt/usb/client/sda1",
                                           "/r/mnt/usb/ro",       "/r/mnt/usb/ro/sda1"};
  // "/r/mnt/usbx" is only a prefix match and the directory itself is not below itself, so both are
  // left out. Duplicates are kept. Depth sorts the rest (five parts before four), and entries of
  // equal depth stay in input order.
  EXPECT_EQ(mount_points_below(points, "/r/mnt/usb"),
            (std::vector<std::string>{"/r/mnt/usb/ro/sda1", "/r/mnt/usb/client/sda1",
                                      "/r/mnt/usb/ro/sda1", "/r/mnt/usb/ro"}));
}

}  // namespace
}  // namespace kx::gateway
