/*
 * Checks USBMonitor::parse_block_device, which turns a sysfs device path into the /dev node and
 * the hub port path behind it, or gives nothing. It is tested three ways: a table of accepted and
 * refused paths, the length limit MAX_SYSFS_PATH, and random paths compared with a regular
 * expression of the same form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>

#include "kx/kxdevicemounter/usb_monitor.hpp"

namespace kx::gateway {
namespace {

using Parsed = std::optional<std::pair<std::filesystem::path, std::string>>;

// A stick behind hub port 1-1.2, on interface 1-1.2:1.0.
const std::string HUB = "/devices/platform/soc/xhci/usb1/1-1/1-1.2/1-1.2:1.0/host0/target0:0:0/0:0:0:0";

TEST(ParseBlockDeviceTest, TakesSticksBehindHubPortsOnly) {
  struct Case {
    std::string path;
    Parsed expected;
  };
  // The port needs at least one dotted part, so 1-1 is refused. The name must be "sd", one letter
  // and only digits after it, so sda1x, a trailing newline, mmc devices and loop devices give
  // nothing.
  const Case cases[] = {
      {HUB + "/block/sda/sda1", std::make_pair("/dev/sda1", "1-1.2")},
      {HUB + "/block/sda", std::make_pair("/dev/sda", "1-1.2")},
      {HUB + "/block/sdb/sdb12", std::make_pair("/dev/sdb12", "1-1.2")},
      // A further hub: the last port path before an interface is taken.
      {"/devices/soc/usb2/2-1/2-1.3/2-1.3.4/2-1.3.4:1.0/host1/target1:0:0/1:0:0:0/block/sdc/sdc1",
       std::make_pair("/dev/sdc1", "2-1.3.4")},
      {"/devices/platform/soc/xhci/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda/sda1",
       std::nullopt},
      {"/devices/virtual/block/loop0", std::nullopt},
      {"/devices/platform/soc/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", std::nullopt},
      {"/devices/platform/soc/xhci/usb1/1-1/1-1.2/1-1.2:1.0/host0/block/mmcblk0", std::nullopt},
      {"/devices/platform/ahci/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", std::nullopt},
      {HUB + "/block/sda/sda1x", std::nullopt},
      {HUB + "/block/sda\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(USBMonitor::parse_block_device(c.path), c.expected);
  }
}

TEST(ParseBlockDeviceTest, RefusesOverlongPathsWithoutCrashing) {
  const std::string tail = "/block/sda/sda1";
  // The filler is sized so that HUB, "/", the filler less one character and tail add up to exactly
  // MAX_SYSFS_PATH; "/x" plus the whole filler makes the path one character longer.
  std::string filler(USBMonitor::MAX_SYSFS_PATH - HUB.size() - tail.size(), 'x');
  const std::string longest = HUB + "/" + filler.substr(1) + tail;
  ASSERT_EQ(longest.size(), USBMonitor::MAX_SYSFS_PATH);
  EXPECT_EQ(USBMonitor::parse_block_device(longest), std::make_pair(std::filesystem::path("/dev/sda1"),
                                                                     std::string("1-1.2")));
  EXPECT_EQ(USBMonitor::parse_block_device(HUB + "/x" + filler + tail), std::nullopt);
  const std::string huge = HUB + std::string(30000, '/') + tail;
  // Thirty thousand slashes must be refused by length, without a crash.
  EXPECT_EQ(USBMonitor::parse_block_device(huge), std::nullopt);
}

// The matcher against the regular expression it replaces, on short paths built from the pieces
// that matter to the expression.
TEST(ParseBlockDeviceTest, AgreesWithTheRegularExpression) {
  // Group 1 is the port and group 3 the device name; together they build the expected result.
  const std::regex expression(R"(.*\/usb\d*\/.*\/(\d+\-\d+(\.\d+)+)\:.*\/block\/.*(sd.\d*)$)");
  const char* pieces[] = {"/usb", "/usb1", "1", "2", "-", ".", ":", "/", "/block/", "sd", "a",
                          "x", "\n", "1-1.2", "1-1", "/1-1.2:1.0", "sda", "usb"};
  // A fixed seed makes every run test the same paths.
  std::mt19937 random(1234);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(1, 14);
  int matches = 0;
  for (int round = 0; round < 60000; ++round) {
    const auto some = [&](int most) {
      std::string text;
      for (int n = count(random) % (most + 1); n > 0; --n) {
        text += pieces[piece(random)];
      }
      return text;
    };
    std::string path;
    if (round % 2 == 0) {
      path = some(14);
    } else {
      // Near misses of the accepted form.
      path = some(2) + "/usb" + some(1) + "/" + some(2) + "/" + some(1) + "1-1" + some(2) + ":" +
             some(2) + "/block/" + some(2) + "sd" + some(1);
    }
    std::smatch groups;
    Parsed expected;
    if (std::regex_match(path, groups, expression)) {
      expected = std::make_pair(std::filesystem::path("/dev/" + groups[3].str()), groups[1].str());
      ++matches;
    }
    ASSERT_EQ(USBMonitor::parse_block_device(path), expected) << "path: " << path;
  }
  // At least fifty matches ensure the comparison also covers accepted paths and not only refusals.
  EXPECT_GT(matches, 50);
}

}  // namespace
}  // namespace kx::gateway
