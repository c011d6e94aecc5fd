/*
 * Tests USBMonitor against a mocked device tree. The initial scan reports and counts only the
 * block devices under a USB port that is not a root port. Later add and remove uevents become
 * queued events of type 0 and 1, and other actions and non-USB devices are dropped. A monitor
 * built on an unknown udev source scans nothing and does not watch. Each test is skipped unless
 * the binary runs preloaded under umockdev-wrapper.
 */
#include "kx/kxdevicemounter/usb_monitor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kx/testsupport/stick_rig.hpp"

namespace kx::gateway {
namespace {

using test::scsi_path;
using test::Testbed;

// Flattens an event to "type device port", with the type as its number, so whole event lists can
// be compared as strings.
std::string text(const USBEvent& event) {
  return std::to_string(event.type) + " " + event.device.string() + " " + event.port;
}

// Drains only what is already queued and never waits, so it suits checks made right after the
// initial scan.
std::vector<std::string> pop_all(USBMonitor::Queue& queue) {
  std::vector<std::string> events;
  while (!queue.empty()) {
    events.push_back(text(queue.pop()));
  }
  return events;
}

// Blocks for up to 10 seconds for the next event, which gives the mocked uevents time to reach the
// monitor thread.
std::string next(USBMonitor::Queue& queue) {
  return text(queue.pop(std::chrono::seconds(10)));
}

// Exposes the constructor that takes a udev source name, so a test can pick a source that does not
// exist.
class UdevSourceMonitor : public USBMonitor {
 public:
  UdevSourceMonitor(Queue* queue, std::string source) : USBMonitor(queue, std::move(source)) {}
};

class USBMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the preload the Testbed cannot mock sysfs and udev, so the test is skipped rather
    // than failed.
    if (!Testbed::preloaded()) {
      GTEST_SKIP() << "not running under umockdev-wrapper";
    }
    bed = std::make_unique<Testbed>();
  }

  std::unique_ptr<Testbed> bed;
};

TEST_F(USBMonitorTest, ScanReportsPresentSticksAndCountsThem) {
  const std::string disk = bed->add_block(scsi_path("1-1.2"), "sda");
  bed->add_partition(disk, "sda1");
  // A disk on a root port, a loop device and an MMC device are present but must not be reported or
  // counted.
  bed->add_block(scsi_path("1-1"), "sdb");  // on a root port
  bed->add_block("/devices/virtual", "loop0");
  bed->add_block("/devices/platform/soc/mmc0/mmc0:0001", "mmcblk0");

  USBMonitor::Queue queue;
  test::ChangeEvents wake(*bed, disk);
  USBMonitor monitor(&queue);
  // The count of 2 is sda and its partition sda1, both under port 1-1.2.
  EXPECT_EQ(monitor.wait_for_initial_scan(), 2u);
  EXPECT_TRUE(monitor.is_watching());
  auto events = pop_all(queue);
  // Sorted because the scan order of devices is not part of the contract.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"0 /dev/sda 1-1.2", "0 /dev/sda1 1-1.2"}));
  wake.start();
}

TEST_F(USBMonitorTest, AddAndRemoveBecomeEventsOtherActionsDoNot) {
  const std::string loop = bed->add_block("/devices/virtual", "loop2");  // present before the monitor
  USBMonitor::Queue queue;
  test::ChangeEvents wake(*bed, loop);
  USBMonitor monitor(&queue);
  // loop2 existed before the monitor but is not USB, so the scan counts nothing.
  ASSERT_EQ(monitor.wait_for_initial_scan(), 0u);
  ASSERT_TRUE(monitor.is_watching());

  const std::string disk = bed->add_block(scsi_path("1-1.3"), "sdc");
  EXPECT_EQ(next(queue), "0 /dev/sdc 1-1.3");
  const std::string partition = bed->add_partition(disk, "sdc1");
  EXPECT_EQ(next(queue), "0 /dev/sdc1 1-1.3");
  // A non-USB add, then change and bind actions, all of which must produce no event.
  bed->add_block("/devices/virtual", "loop1");
  bed->uevent(partition, "change");
  bed->uevent(partition, "bind");
  bed->uevent(partition, "remove");
  // Events arrive in order: the next one after the ignored ones is the removal.
  EXPECT_EQ(next(queue), "1 /dev/sdc1 1-1.3");
  bed->uevent(partition, "add");
  EXPECT_EQ(next(queue), "0 /dev/sdc1 1-1.3");
  EXPECT_TRUE(queue.empty());
  wake.start();
}

TEST_F(USBMonitorTest, WithoutUdevMonitorTheScanEndsWithNothing) {
  const std::string disk = bed->add_block(scsi_path("1-1.2"), "sda");
  USBMonitor::Queue queue;
  // An unknown source gives no udev monitor, so the scan reports zero even though sda is present.
  UdevSourceMonitor monitor(&queue, "no such source");
  EXPECT_EQ(monitor.wait_for_initial_scan(), 0u);
  EXPECT_FALSE(monitor.is_watching());
}

}  // namespace
}  // namespace kx::gateway
