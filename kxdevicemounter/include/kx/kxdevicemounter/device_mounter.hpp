#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"
#include "kx/kxdevicemounter/usb_event.hpp"
#include "kx/kxdevicemounter/usb_monitor.hpp"

namespace kx::gateway {

/// The USB-stick mounter: mounts every stick read-only below "/mnt/usb/ro", keeps the retained
/// list on com/korvalune/gateway/usb/available/ro, and lends clients read-write mounts below
/// "/mnt/usb/<client>" on acquire and release requests.
class DeviceMounter {
 public:
  /// Unmounts what earlier runs left below "/mnt/usb", starts the monitor, then subscribes the
  /// acquire and release handlers. Needs the process connection (MqttLogger::create first).
  DeviceMounter();
  virtual ~DeviceMounter();
  DeviceMounter(const DeviceMounter&) = delete;
  DeviceMounter& operator=(const DeviceMounter&) = delete;

  /// Handles the monitor's events until the program status ends or the queue is destroyed.
  /// Throws std::runtime_error "could not create udev monitor" when udev could not be set up.
  void run();

  /// Mounts source at "/mnt/usb/<area>/<name of source>" (read-only: the device node, as vfat;
  /// read-write: a read-only mount point, bound and remounted writable) and records it.
  virtual bool mount_device(const std::filesystem::path& source, const std::string& area,
                            bool read_only);
  /// Lazily unmounts the mount point, removes its directory and drops its record.
  virtual void unmount(const std::filesystem::path& mount_point);
  /// Publishes the read-only list, retained, when it differs from the one published last.
  void publish_read_only_list();

  /// Subscription handlers of com/korvalune/gateway/usb/acquire/+ and .../release/+.
  void acquire(const std::string& topic, const nlohmann::json& payload);
  void release(const std::string& topic, const nlohmann::json& payload);

 protected:
  struct Options {
    /// File-system type of the read-only mounts.
    std::string file_system_type = "vfat";
    /// udev netlink source of the monitor.
    std::string udev_source = "udev";
  };
  explicit DeviceMounter(const Options& options);

  /// Filled by the monitor, emptied by run.
  ConcurrentQueue<USBEvent> queue;

 private:
  struct Entry {
    std::string port;
    std::vector<std::filesystem::path> mount_points;
  };

  std::filesystem::path mount_point_of(const std::string& area, const std::string& name) const;
  void unmount_all(const std::filesystem::path& device);
  void remove_leftover_mounts();
  void remove_directory(const std::filesystem::path& directory);

  std::string file_system_type;
  std::string mount_root;
  std::recursive_mutex mutex;
  std::map<std::filesystem::path, Entry> devices;
  std::vector<messages::usb::usb_device> last_published;
  // Last member: its thread ends before the members it uses go.
  std::unique_ptr<USBMonitor> monitor;
};

}  // namespace kx::gateway
