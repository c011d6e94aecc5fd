/*
 * Mounts a USB block device for the lifetime of a USBDevice object. The constructor first looks
 * the device up in the mounts table; if it is already mounted, that mount point is adopted and
 * nothing is changed or undone later. Otherwise the constructor may set the block device
 * read-only, then mounts it at the fixed mount point. It records each step that succeeded, so the
 * destructor detaches only its own mount and clears only a read-only flag it set itself.
 */
#include "kx/gateway/usb_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <utility>

#include "kx/gateway/system_path.hpp"

namespace kx::gateway {

namespace {

constexpr const char* USB_MOUNT_POINT = "/mnt/usb";

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The second column of the first mounts-table line whose first column is the device path.
std::filesystem::path find_mount_point(const std::filesystem::path& device) {
  std::ifstream mounts(system_path("/proc/mounts"));
  if (!mounts) {
    return {};
  }
  const std::string prefix = device.string();
  std::string line;
  while (std::getline(mounts, line)) {
    // A line matches only when the device path is followed by a blank, so "/dev/sda1" does not
    // match a "/dev/sda10" line.
    if (line.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    std::size_t pos = prefix.size();
    if (pos >= line.size() || !is_blank(line[pos])) {
      continue;
    }
    const std::size_t start = ++pos;
    while (pos < line.size() && !is_blank(line[pos])) {
      ++pos;
    }
    // A mount point, one blank and at least one more character must follow.
    if (pos == start || pos + 1 >= line.size()) {
      continue;
    }
    return line.substr(start, pos - start);
  }
  return {};
}

enum class ReadOnlySwitch { FAILED, ALREADY_SET, SET };

ReadOnlySwitch switch_read_only(const std::filesystem::path& device, int value) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return ReadOnlySwitch::FAILED;
  }
  int current = 0;
  // When asked to set read-only on a device that already is read-only, nothing changes, and
  // ALREADY_SET tells the caller not to clear the flag later. If BLKROGET fails, the code goes on
  // to BLKROSET.
  if (value != 0 && ::ioctl(fd, BLKROGET, &current) == 0 && current != 0) {
    ::close(fd);
    return ReadOnlySwitch::ALREADY_SET;
  }
  const int result = ::ioctl(fd, BLKROSET, &value);
  ::close(fd);
  return result == 0 ? ReadOnlySwitch::SET : ReadOnlySwitch::FAILED;
}

}  // namespace

USBDevice::USBDevice(std::filesystem::path device, WritableFlag writable,
                     SynchronousFlag synchronous, NoAtTimeFlag no_atime)
    : USBDevice(std::move(device), writable, synchronous, no_atime, "vfat") {}

USBDevice::USBDevice(std::filesystem::path device_path, WritableFlag writable_flag,
                     SynchronousFlag synchronous, NoAtTimeFlag no_atime,
                     const std::string& file_system_type)
    : device(std::move(device_path)), writable(writable_flag) {
  const std::filesystem::path current = find_mount_point(device);
  if (!current.empty()) {
    foreign_mount = true;
    mount_point = current;
    return;
  }
  mount_point = system_path(USB_MOUNT_POINT);

  unsigned long flags = 0;
  if (synchronous == SYNCHRONOUS) {
    flags |= MS_SYNCHRONOUS;
  }
  if (no_atime == NO_ATIME) {
    flags |= MS_NOATIME;
  }
  // If the read-only switch fails, the device is not mounted at all and mounted_here stays false.
  if (writable == READ_ONLY) {
    const ReadOnlySwitch result = switch_read_only(device, 1);
    if (result == ReadOnlySwitch::FAILED) {
      return;
    }
    // Only a flag this object set is cleared in the destructor, so a device that was already
    // read-only stays read-only.
    read_only_set_here = result == ReadOnlySwitch::SET;
    flags |= MS_RDONLY;
  }
  mounted_here = ::mount(device.c_str(), mount_point.c_str(), file_system_type.c_str(), flags,
                         "") == 0;
}

USBDevice::~USBDevice() {
  if (foreign_mount) {
    return;
  }
  if (mounted_here) {
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }
  if (read_only_set_here) {
    switch_read_only(device, 0);
  }
}

// Reports whether the device still appears in the mounts table; an adopted mount always reports
// false.
bool USBDevice::is_mounted_safe() {
  if (foreign_mount) {
    return false;
  }
  return !find_mount_point(device).empty();
}

std::filesystem::path USBDevice::get_device() const { return device; }

std::filesystem::path USBDevice::get_mount_point() const { return mount_point; }

}  // namespace kx::gateway
