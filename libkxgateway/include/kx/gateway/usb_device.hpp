#pragma once

#include <filesystem>
#include <string>

namespace kx::gateway {

/// Mounts the FAT file system of a USB storage block device on "/mnt/usb" for the lifetime of
/// the object. A device that is already mounted elsewhere is left alone; the object then only
/// reports that mount point. No operation throws for a system failure.
class USBDevice {
 public:
  enum WritableFlag { WRITABLE = 0, READ_ONLY = 1 };
  enum SynchronousFlag { SYNCHRONOUS = 0, ASYNCHRONOUS = 1 };
  enum NoAtTimeFlag { NO_ATIME = 0, ATIME = 1 };

  /// READ_ONLY switches the block device itself to read-only first; when that fails nothing is
  /// mounted. "/mnt/usb" has to exist.
  USBDevice(std::filesystem::path device, WritableFlag writable, SynchronousFlag synchronous,
            NoAtTimeFlag no_atime);
  /// Unmounts (lazily) what this object mounted and clears the read-only switch it set.
  virtual ~USBDevice();

  USBDevice(const USBDevice&) = delete;
  USBDevice& operator=(const USBDevice&) = delete;

  /// True when this object did the mounting and the device is mounted now.
  bool is_mounted_safe();
  std::filesystem::path get_device() const;
  /// The foreign mount point, "/mnt/usb", or empty.
  std::filesystem::path get_mount_point() const;

 protected:
  /// As above with another file-system type than "vfat"; lets tests mount real images where the
  /// kernel has no FAT driver.
  USBDevice(std::filesystem::path device, WritableFlag writable, SynchronousFlag synchronous,
            NoAtTimeFlag no_atime, const std::string& file_system_type);

 private:
  std::filesystem::path device;
  std::filesystem::path mount_point;
  bool foreign_mount = false;
  WritableFlag writable;
  // What this object changed, so that the destructor undoes exactly that.
  bool mounted_here = false;
  bool read_only_set_here = false;
};

}  // namespace kx::gateway
