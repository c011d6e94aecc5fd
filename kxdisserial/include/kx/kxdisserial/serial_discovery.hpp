#pragma once

// Serial discovery: follows the kernel's tty devices through libudev and keeps those that hang
// below a USB device (USB serial adapters).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct udev;
struct udev_monitor;

namespace kx::gateway {

/// One tty device below a USB device.
struct SerialDeviceInfo {
  std::string device_file;    // "/dev/" + the tty's kernel name
  std::string usb_path;       // kernel name of the nearest "usb"/"usb_device" ancestor
  std::string serial_number;  // that ancestor's attribute "serial"; empty when absent

  bool operator==(const SerialDeviceInfo& other) const {
    return device_file == other.device_file && usb_path == other.usb_path &&
           serial_number == other.serial_number;
  }
};

/// The USB device above a tty.
struct UsbAncestor {
  std::string sysname;
  std::optional<std::string> serial;
};

/// What the discovery reads of one udev device: implemented over libudev, and by tests for the
/// cases a udev testbed cannot produce.
class UdevDevice {
 public:
  virtual ~UdevDevice() = default;
  /// Kernel name; empty when the device has none.
  virtual std::string sysname() const = 0;
  /// Action of a monitor event; empty for an enumerated device.
  virtual std::string action() const = 0;
  /// The nearest ancestor of subsystem "usb" and device type "usb_device".
  virtual std::optional<UsbAncestor> usb_device_ancestor() const = 0;
};

/// The information of one device; a removed device only has its device file. Logs the warnings
/// for devices without USB ancestor and adapters without serial attribute.
SerialDeviceInfo make_serial_device_info(const UdevDevice& device);

/// The known USB-backed ttys and what one udev event does to them.
class SerialDeviceList {
 public:
  using Callback = std::function<void(SerialDeviceInfo)>;

  SerialDeviceList(Callback added, Callback removed);

  /// A device found by the enumeration: listed, then reported.
  void add_present(const SerialDeviceInfo& info);
  /// One monitor event. An "add" of a device below a USB device is listed (replacing the entry of
  /// the same device file) and reported; a "remove" is matched by device file alone, since the
  /// USB ancestors are usually gone by then; everything else is passed over.
  void handle_event(const UdevDevice& device);
  void clear() { devices.clear(); }
  const std::vector<SerialDeviceInfo>& get_devices() const { return devices; }

 private:
  void add(const SerialDeviceInfo& info);

  std::vector<SerialDeviceInfo> devices;
  Callback on_device_added;
  Callback on_device_removed;
};

/// Reports the adapters present at construction, then follows udev events on a thread of its own
/// until destruction.
class DiscoveryService {
 public:
  using Callback = SerialDeviceList::Callback;

  /// Throws std::runtime_error when no udev context can be created (logged at debug level as
  /// "failed to create udev").
  DiscoveryService(Callback added, Callback removed);
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  void start_service();
  void stop_service();
  /// The present ttys with a USB device ancestor.
  std::vector<SerialDeviceInfo> scan_devices();

 private:
  struct UdevDeleter {
    void operator()(udev* context) const;
    void operator()(udev_monitor* monitor) const;
  };

  void add_present_devices();
  void monitor_devices();

  SerialDeviceList devices;
  std::thread monitor_thread;
  std::atomic<bool> running{false};
  std::unique_ptr<udev, UdevDeleter> context;
  std::unique_ptr<udev_monitor, UdevDeleter> monitor;
};

/// The published side: the resource list of type serial and the box status.
class SerialResources {
 public:
  SerialResources();
  void on_serial_device_added(const SerialDeviceInfo& info);
  void on_serial_device_removed(const SerialDeviceInfo& info);
  void publish_serial_resources() const;

 private:
  std::vector<SerialDeviceInfo> serial_resources;
  std::string topic;
};

/// The program: reports readiness once the present adapters are published, then runs until the
/// process is stopped. Returns the exit code.
int run_serial_discovery();

}  // namespace kx::gateway
