/*
 * Tests USBDevice in two parts. The first is a table-driven check of how it finds an existing
 * mount of its device in proc/mounts under KX_ROOT. The second is a set of root-only tests that
 * format a loop-device image as vfat or ext2 and mount it in a forked child with a private mount
 * namespace. Each child test checks /proc/mounts, the block device's read-only switch and file
 * creation while the object lives, then what its destruction undoes. make_device lets the same
 * tests build either file system.
 */
#include "kx/gateway/usb_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using kx::gateway::USBDevice;
using kx::gateway::test::run_command;
using kx::gateway::test::run_in_child;
using kx::testsupport::TempDir;

// Gives tests the constructor that mounts another file-system type than vfat.
class OtherFileSystemUSBDevice : public USBDevice {
 public:
  OtherFileSystemUSBDevice(std::filesystem::path device, WritableFlag writable,
                           SynchronousFlag synchronous, NoAtTimeFlag no_atime,
                           const std::string& type)
      : USBDevice(std::move(device), writable, synchronous, no_atime, type) {}
};

// Chooses the constructor by type: "vfat" uses USBDevice's own constructor, which takes no type,
// and any other name, such as "ext2", goes through OtherFileSystemUSBDevice.
std::unique_ptr<USBDevice> make_device(const std::string& type, const std::string& device,
                                       USBDevice::WritableFlag writable,
                                       USBDevice::SynchronousFlag synchronous,
                                       USBDevice::NoAtTimeFlag no_atime) {
  if (type == "vfat") {
    return std::make_unique<USBDevice>(device, writable, synchronous, no_atime);
  }
  return std::make_unique<OtherFileSystemUSBDevice>(device, writable, synchronous, no_atime, type);
}

// Each case writes its own mounts table and checks which existing mount the object reports. The
// device text must start the line and be followed by exactly one blank or tab, so a partition line
// never matches its whole disk. The mount point counts only if another character follows it, and
// the first matching line wins. With no match, or no file, the default mnt/usb under the root is
// reported.
TEST(USBDeviceMountsTableTest, FindsTheMountPointOfExactlyTheDevice) {
  TempDir root;
  ::setenv("KX_ROOT", root.path().c_str(), 1);
  // Device nodes that do not exist, so nothing can be switched or mounted by accident.
  const std::string d = root.file("dev/sdz");
  struct Case {
    const char* name;
    std::string table;  // empty: no mounts file
    std::string device;
    std::string foreign;  // empty: not mounted
  };
  const Case cases[] = {
      {"exact device", d + "1 /media/stick vfat rw 0 0\n", d + "1", "/media/stick"},
      {"whole disk against its partition", d + "1 /media/stick vfat rw 0 0\n", d, ""},
      {"first of two lines", d + " /media/a vfat rw 0 0\n" + d + " /media/b vfat rw 0 0\n", d,
       "/media/a"},
      {"later line", "sysfs /sys sysfs rw 0 0\n" + d + " /media/c vfat rw 0 0\n", d, "/media/c"},
      {"nothing after the mount point", d + " /media/a\n", d, ""},
      {"one more character", d + " /media/a x\n", d, "/media/a"},
      {"two blanks after the device", d + "  /media/a vfat rw 0 0\n", d, ""},
      {"device not at the line start", "x" + d + " /m vfat rw 0 0\n", d, ""},
      {"tab separated", d + "\t/m\tvfat\n", d, "/m"},
      {"no mounts file", "", d, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's table so that the "no mounts file" case really has none.
    std::filesystem::remove_all(root.file("proc"));
    if (!c.table.empty()) {
      root.write("proc/mounts", c.table);
    }
    USBDevice device(c.device, USBDevice::READ_ONLY, USBDevice::ASYNCHRONOUS, USBDevice::ATIME);
    EXPECT_EQ(device.get_device(), c.device);
    // False in every case: a mount found in the table is not one the object made.
    EXPECT_FALSE(device.is_mounted_safe());
    if (c.foreign.empty()) {
      EXPECT_EQ(device.get_mount_point(), root.file("mnt/usb"));
    } else {
      EXPECT_EQ(device.get_mount_point(), c.foreign);
    }
  }
  ::unsetenv("KX_ROOT");
}

// A /proc/filesystems line is an optional "nodev" and a tab before the type name, so only the text
// after the last tab is compared; a line without a tab is compared whole.
bool kernel_mounts(const std::string& type) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.rfind('\t');
    if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) {
      return true;
    }
  }
  return false;
}

// A formatted image attached to a free loop device, detached again on destruction.
class LoopDevice {
 public:
  // Builds a 16 MiB image, formats it and attaches it to a free loop device. A failing step stores
  // its output in error and leaves path empty, which SetUp turns into a skip.
  explicit LoopDevice(const std::string& type) {
    const std::string image = dir.file("stick.img");
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 16 * 1024 * 1024);
    const auto format = type == "vfat" ? run_command({"mkfs.vfat", image})
                                       : run_command({"mkfs." + type, "-q", "-F", image});
    if (format.status != 0) {
      error = "mkfs." + type + " failed: " + format.output;
      return;
    }
    const auto attach = run_command({"losetup", "-f", "--show", image});
    if (attach.status != 0) {
      error = "losetup failed: " + attach.output;
      return;
    }
    // losetup --show prints the attached device path; only its first line is kept.
    path = attach.output.substr(0, attach.output.find('\n'));
  }
  // Runs only if attaching succeeded. The read-only switch is cleared first because some tests set
  // it.
  ~LoopDevice() {
    if (!path.empty()) {
      run_command({"blockdev", "--setrw", path});
      run_command({"losetup", "-d", path});
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  // Members are destroyed after the destructor body has detached the loop device, so the image's
  // directory outlives the attachment.
  TempDir dir;
  std::string path;
  std::string error;
};

struct MountEntry {
  std::string mount_point;
  std::string type;
  std::set<std::string> options;
};

// Keeps only lines whose source is exactly device and splits the options on commas into a set; a
// device mounted twice yields two entries.
std::vector<MountEntry> mounts_of(const std::string& device) {
  std::vector<MountEntry> entries;
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, options;
    MountEntry entry;
    fields >> source >> entry.mount_point >> entry.type >> options;
    if (source != device) {
      continue;
    }
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
      entry.options.insert(option);
    }
    entries.push_back(entry);
  }
  return entries;
}

// blockdev --getro prints 1 for a read-only block device and 0 otherwise; the first output line is
// returned.
std::string read_only_switch(const std::string& device) {
  const auto result = run_command({"blockdev", "--getro", device});
  return result.output.substr(0, result.output.find('\n'));
}

// In the forked child: a private mount namespace with its own empty /mnt holding /mnt/usb.
void enter_private_mount_namespace() {
  // Making "/" recursively private keeps the child's mounts from reaching the host, and the tmpfs
  // over /mnt gives an empty /mnt/usb without touching the host's one. The first failing call
  // throws with errno's text.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/mnt", "tmpfs", 0, "") != 0 || ::mkdir("/mnt/usb", 0755) != 0) {
    throw std::runtime_error(std::string("private mount namespace: ") + std::strerror(errno));
  }
}

// SetUp skips without root, kernel support or a loop device, and unsets KX_ROOT so the device uses
// the real /proc/mounts and /mnt/usb.
class USBDeviceMountTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    if (!kernel_mounts(type)) {
      GTEST_SKIP() << "this kernel cannot mount " << type;
    }
    ::unsetenv("KX_ROOT");
    loop = std::make_unique<LoopDevice>(type);
    if (loop->path.empty()) {
      GTEST_SKIP() << "no loop device: " << loop->error;
    }
  }

  std::unique_ptr<USBDevice> make(const std::string& device, USBDevice::WritableFlag writable,
                                  USBDevice::SynchronousFlag synchronous = USBDevice::ASYNCHRONOUS,
                                  USBDevice::NoAtTimeFlag no_atime = USBDevice::ATIME) const {
    return make_device(type, device, writable, synchronous, no_atime);
  }

  const std::string type = GetParam();
  std::unique_ptr<LoopDevice> loop;
};

// Each of four flag combinations is mounted in a fresh child, checking mount options, the
// read-only switch and file creation, then that destruction removed the mount and reset the switch
// to 0.
TEST_P(USBDeviceMountTest, MountsWithTheRequestedFlagsAndUndoesThemOnDestruction) {
  struct Case {
    USBDevice::WritableFlag writable;
    USBDevice::SynchronousFlag synchronous;
    USBDevice::NoAtTimeFlag no_atime;
    std::set<std::string> present;
    std::set<std::string> absent;
    const char* read_only;
  };
  const Case cases[] = {
      {USBDevice::READ_ONLY, USBDevice::ASYNCHRONOUS, USBDevice::ATIME, {"ro"},
       {"rw", "sync", "noatime"}, "1"},
      {USBDevice::WRITABLE, USBDevice::SYNCHRONOUS, USBDevice::NO_ATIME, {"rw", "sync", "noatime"},
       {"ro"}, "0"},
      {USBDevice::WRITABLE, USBDevice::ASYNCHRONOUS, USBDevice::ATIME, {"rw"},
       {"ro", "sync", "noatime"}, "0"},
      {USBDevice::READ_ONLY, USBDevice::SYNCHRONOUS, USBDevice::NO_ATIME,
       {"ro", "sync", "noatime"}, {"rw"}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "writable " << c.writable << " synchronous "
                                      << c.synchronous << " no_atime " << c.no_atime);
    const int status = run_in_child([&] {
      enter_private_mount_namespace();
      {
        const auto device = make(loop->path, c.writable, c.synchronous, c.no_atime);
        EXPECT_TRUE(device->is_mounted_safe());
        EXPECT_EQ(device->get_mount_point(), "/mnt/usb");
        EXPECT_EQ(device->get_device(), loop->path);
        const auto entries = mounts_of(loop->path);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].mount_point, "/mnt/usb");
        EXPECT_EQ(entries[0].type, type);
        for (const auto& option : c.present) {
          EXPECT_EQ(entries[0].options.count(option), 1u) << option;
        }
        for (const auto& option : c.absent) {
          EXPECT_EQ(entries[0].options.count(option), 0u) << option;
        }
        // A read-only mount also sets the block device's switch, so "1" goes with READ_ONLY.
        EXPECT_EQ(read_only_switch(loop->path), c.read_only);
        const int fd = ::open("/mnt/usb/f", O_CREAT | O_WRONLY, 0644);
        // errno is saved at once because later calls may change it; a read-only mount refuses
        // creation with EROFS.
        const int error = errno;
        if (c.writable == USBDevice::WRITABLE) {
          EXPECT_GE(fd, 0) << std::strerror(error);
        } else {
          EXPECT_LT(fd, 0);
          EXPECT_EQ(error, EROFS);
        }
        if (fd >= 0) {
          ::close(fd);
        }
      }
      EXPECT_TRUE(mounts_of(loop->path).empty());
      EXPECT_EQ(read_only_switch(loop->path), "0");
    });
    EXPECT_EQ(status, 0);
  }
}

// The other mount is read-write; the object must report it, mount nothing, keep the switch at 0
// and leave that mount in place.
TEST_P(USBDeviceMountTest, LeavesADeviceMountedElsewhereAlone) {
  const int status = run_in_child([&] {
    enter_private_mount_namespace();
    ASSERT_EQ(::mkdir("/mnt/other", 0755), 0);
    ASSERT_EQ(::mount(loop->path.c_str(), "/mnt/other", type.c_str(), 0, ""), 0)
        << std::strerror(errno);
    {
      const auto device = make(loop->path, USBDevice::READ_ONLY);
      EXPECT_FALSE(device->is_mounted_safe());
      EXPECT_EQ(device->get_mount_point(), "/mnt/other");
      EXPECT_EQ(read_only_switch(loop->path), "0");
    }
    const auto entries = mounts_of(loop->path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mount_point, "/mnt/other");
    EXPECT_EQ(entries[0].options.count("rw"), 1u);
  });
  EXPECT_EQ(status, 0);
}

// A second object on a missing node fails to mount yet reports /mnt/usb; destroying it must not
// unmount the first object's mount.
TEST_P(USBDeviceMountTest, FailedMountLeavesAnotherObjectsMountInPlace) {
  struct Case {
    const char* device;
    USBDevice::WritableFlag writable;
  };
  const Case cases[] = {
      {"/dev/kx-no-such-device", USBDevice::READ_ONLY},
      {"/dev/kx-no-such-device", USBDevice::WRITABLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.device << " writable " << c.writable);
    const int status = run_in_child([&] {
      enter_private_mount_namespace();
      const auto holder = make(loop->path, USBDevice::WRITABLE);
      ASSERT_TRUE(holder->is_mounted_safe());
      { std::ofstream("/mnt/usb/held") << "x"; }
      {
        const auto failed = make(c.device, c.writable);
        EXPECT_FALSE(failed->is_mounted_safe());
        EXPECT_EQ(failed->get_mount_point(), "/mnt/usb");
      }
      EXPECT_TRUE(holder->is_mounted_safe());
      const auto entries = mounts_of(loop->path);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].mount_point, "/mnt/usb");
      EXPECT_TRUE(std::filesystem::exists("/mnt/usb/held"));
    });
    EXPECT_EQ(status, 0);
  }
}

// The parent sets the switch before each child. Only the read-only mount succeeds, and destruction
// leaves the switch at 1 because the object did not set it. The parent clears the switch after
// each case.
TEST_P(USBDeviceMountTest, KeepsAReadOnlySwitchItDidNotSet) {
  struct Case {
    const char* name;
    USBDevice::WritableFlag writable;
    bool mounts;
  };
  const Case cases[] = {
      // A read-write mount of a read-only device fails.
      {"writable", USBDevice::WRITABLE, false},
      {"read-only", USBDevice::READ_ONLY, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_command({"blockdev", "--setro", loop->path}).status, 0);
    const int status = run_in_child([&] {
      enter_private_mount_namespace();
      {
        const auto device = make(loop->path, c.writable);
        EXPECT_EQ(device->is_mounted_safe(), c.mounts);
      }
      EXPECT_TRUE(mounts_of(loop->path).empty());
      EXPECT_EQ(read_only_switch(loop->path), "1");
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(run_command({"blockdev", "--setrw", loop->path}).status, 0);
  }
}

// Here the object sets the switch itself before the mount fails, so the switch stays 1 while the
// object lives and is cleared on destruction.
TEST_P(USBDeviceMountTest, ClearsTheReadOnlySwitchItSetWhenTheMountFails) {
  const int status = run_in_child([&] {
    enter_private_mount_namespace();
    {
      // A file-system type the kernel does not know makes the mount itself fail.
      OtherFileSystemUSBDevice device(loop->path, USBDevice::READ_ONLY, USBDevice::ASYNCHRONOUS,
                                      USBDevice::ATIME, "kx-no-such-type");
      EXPECT_FALSE(device.is_mounted_safe());
      EXPECT_EQ(read_only_switch(loop->path), "1");
    }
    EXPECT_TRUE(mounts_of(loop->path).empty());
    EXPECT_EQ(read_only_switch(loop->path), "0");
  });
  EXPECT_EQ(status, 0);
}

// vfat is the stick's file system; ext2 runs the same checks on kernels without a FAT driver.
INSTANTIATE_TEST_SUITE_P(FileSystems, USBDeviceMountTest, ::testing::Values("vfat", "ext2"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
