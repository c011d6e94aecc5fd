#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/kxdevicemounter/usb_event.hpp"

namespace kx::gateway {

/// Watches the kernel's block devices through udev on a thread of its own and reports every USB
/// mass-storage block device behind a hub port as an attach or detach event into a queue. The
/// thread starts with a scan of the devices already present.
class USBMonitor {
 public:
  using Queue = ConcurrentQueue<USBEvent>;

  /// Longest sysfs path that parse_block_device looks at.
  static constexpr std::size_t MAX_SYSFS_PATH = 4096;

  /// Starts the monitor thread at once; events go into the queue, which must outlive the monitor.
  explicit USBMonitor(Queue* queue);
  /// Asks the thread to stop and joins it; it notices within one 5-second wait.
  virtual ~USBMonitor();
  USBMonitor(const USBMonitor&) = delete;
  USBMonitor& operator=(const USBMonitor&) = delete;

  /// Blocks until the initial scan is complete; returns the number of events it reported (whole
  /// disks and partitions counted separately). 0 when udev could not be set up (see is_watching).
  unsigned wait_for_initial_scan();
  /// After wait_for_initial_scan: true when the udev context and monitor were made, so events follow.
  bool is_watching() const { return watching; }

  /// (device node, port) of a USB stick's block device below a hub port, for example
  /// (/dev/sda1, 1-1.2) for .../usb1/1-1/1-1.2/1-1.2:1.0/host0/.../block/sda/sda1. Empty for any
  /// other device, for a stick directly on a root port and for paths over MAX_SYSFS_PATH.
  static std::optional<std::pair<std::filesystem::path, std::string>> parse_block_device(
      std::string_view sysfs_path);

 protected:
  /// As above, with the udev netlink source to listen on ("udev" normally).
  USBMonitor(Queue* queue, std::string netlink_source);

 private:
  void monitor();
  void signal_initial_scan(unsigned count, bool udev_ready);
  void push(int type, std::string_view sysfs_path);

  Queue* queue;
  std::string netlink_source;
  std::atomic<bool> stopping{false};
  // Stands for a semaphore with initial value 0 and maximum 1.
  std::mutex scan_mutex;
  std::condition_variable scan_condition;
  bool scan_complete = false;
  unsigned scan_count = 0;
  std::atomic<bool> watching{false};
  std::thread thread;
};

}  // namespace kx::gateway
