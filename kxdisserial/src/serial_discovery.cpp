/*
 * Follows USB-backed tty devices through libudev and publishes them as the serial resource list.
 * DiscoveryService opens a udev monitor filtered to the tty subsystem, scans the present ttys into
 * its SerialDeviceList, then starts a thread that polls the monitor and hands each event to
 * SerialDeviceList::handle_event. The list keeps one entry per device file and calls the added or
 * removed callback, which run_serial_discovery wires to SerialResources. SerialResources keeps its
 * own copy keyed by device file, sets the status and republishes the whole list on each change.
 * The scan's callbacks all run before the monitor thread starts, so they do not overlap with the
 * thread's.
 */
#include "kx/kxdisserial/serial_discovery.hpp"

#include <libudev.h>
#include <poll.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/resources.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"

namespace kx::gateway {

namespace {

// Longest wait for a udev event; bounds how late the monitor thread sees the end.
constexpr int WAIT_MILLISECONDS = 5000;

// Lets unique_ptr drop the reference that the libudev new and receive calls hand out.
struct DeviceDeleter {
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
struct EnumerateDeleter {
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
};
using DevicePointer = std::unique_ptr<udev_device, DeviceDeleter>;

// libudev returns null for a missing name, action or attribute, and building a std::string from a
// null pointer is undefined, so null becomes the empty string.
std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// A device of libudev; the ancestor belongs to the device and is not released separately.
class LibudevDevice : public UdevDevice {
 public:
  // Borrows the device: the caller's DevicePointer holds the reference, so the view must not
  // outlive it.
  explicit LibudevDevice(udev_device* udev_device) : device(udev_device) {}
  std::string sysname() const override { return text_or_empty(udev_device_get_sysname(device)); }
  std::string action() const override { return text_or_empty(udev_device_get_action(device)); }
  std::optional<UsbAncestor> usb_device_ancestor() const override {
    // The devtype excludes the usb_interface parents that share subsystem usb, so the search stops
    // at the device itself.
    udev_device* parent = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    if (parent == nullptr) {
      return std::nullopt;
    }
    UsbAncestor ancestor{text_or_empty(udev_device_get_sysname(parent)), std::nullopt};
    // A missing serial attribute stays nullopt, which make_serial_device_info turns into a warning
    // and an empty serial number.
    if (const char* serial = udev_device_get_sysattr_value(parent, "serial")) {
      ancestor.serial = serial;
    }
    return ancestor;
  }

 private:
  udev_device* device;
};

}  // namespace

// For example, a tty ttyUSB0 below 1-1.2 with serial A1B2C3 gives {"/dev/ttyUSB0", "1-1.2",
// "A1B2C3"}.
SerialDeviceInfo make_serial_device_info(const UdevDevice& device) {
  SerialDeviceInfo info;
  const std::string name = device.sysname();
  // An empty name leaves device_file empty rather than producing a bare "/dev/".
  if (!name.empty()) {
    info.device_file = "/dev/" + name;
  }
  // A removal stops before the ancestor lookup, so it yields only the device file and logs no
  // warning.
  if (device.action() == "remove") {
    return info;
  }
  const auto ancestor = device.usb_device_ancestor();
  // scan_devices and handle_event skip ttys without ancestor before calling; for such a device
  // only the device file is filled.
  if (!ancestor) {
    MqttLogger::get()->warn("unsupported serial usb device found");
    return info;
  }
  info.usb_path = ancestor->sysname;
  if (ancestor->serial) {
    info.serial_number = *ancestor->serial;
  } else {
    MqttLogger::get()->warn("unsupported serial usb device adapter found");
  }
  return info;
}

SerialDeviceList::SerialDeviceList(Callback added, Callback removed)
    : on_device_added(std::move(added)), on_device_removed(std::move(removed)) {}

void SerialDeviceList::add_present(const SerialDeviceInfo& info) { add(info); }

void SerialDeviceList::add(const SerialDeviceInfo& info) {
  // A repeated "add" of one tty must not list it twice: that would start two programs on one
  // port.
  const auto known = std::find_if(devices.begin(), devices.end(), [&](const SerialDeviceInfo& entry) {
    return entry.device_file == info.device_file;
  });
  // Replacing in place keeps the entry's position in the list.
  if (known != devices.end()) {
    *known = info;
  } else {
    devices.push_back(info);
  }
  // Fires for a replaced entry too; SerialResources replaces by device file in the same way.
  on_device_added(info);
}

void SerialDeviceList::handle_event(const UdevDevice& device) {
  const std::string action = device.action();
  if (action == "remove") {
    // Matched by device file without looking at the ancestors: their sysfs entries are usually
    // gone when the tty's removal arrives. Only USB-backed ttys are listed.
    const SerialDeviceInfo info = make_serial_device_info(device);
    const auto known = std::find_if(devices.begin(), devices.end(), [&](const SerialDeviceInfo& entry) {
      return entry.device_file == info.device_file;
    });
    if (known == devices.end()) {
      return;
    }
    devices.erase(known);
    // Reports the event's info, not the stored entry: usb_path and serial_number are empty here,
    // so receivers must match by device file.
    on_device_removed(info);
  } else if (action == "add") {
    // An add of a tty without USB ancestor, such as an on-board ttyS0, is dropped without the
    // warning make_serial_device_info would log.
    if (!device.usb_device_ancestor()) {
      return;
    }
    add(make_serial_device_info(device));
  }
}

void DiscoveryService::UdevDeleter::operator()(udev* udev_context) const { udev_unref(udev_context); }
void DiscoveryService::UdevDeleter::operator()(udev_monitor* udev_monitor) const {
  udev_monitor_unref(udev_monitor);
}

// The context check runs before start_service, so a throw leaves no monitor or thread behind.
DiscoveryService::DiscoveryService(Callback added, Callback removed)
    : devices(std::move(added), std::move(removed)), context(udev_new()) {
  if (!context) {
    MqttLogger::get()->debug("failed to create udev");
    throw std::runtime_error("failed to create udev");
  }
  // Starting here means the present adapters are reported before the constructor returns.
  start_service();
}

DiscoveryService::~DiscoveryService() { stop_service(); }

void DiscoveryService::start_service() {
  // Receiving before the scan: an adapter plugged in meanwhile is reported by its event (a
  // second report of one found by the scan replaces its entry).
  monitor.reset(udev_monitor_new_from_netlink(context.get(), "udev"));
  // Without a monitor the scan still runs and the thread returns at once, so only the adapters
  // present at start become known.
  if (monitor) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr);
    udev_monitor_enable_receiving(monitor.get());
  } else {
    MqttLogger::get()->error("could not create udev monitor");
  }
  add_present_devices();
  // Set before the thread exists, so the loop's first check sees true.
  running = true;
  monitor_thread = std::thread(MqttLogger::log_unhandled_exceptions(
      "serial monitor", [this] { monitor_devices(); }, true));
}

void DiscoveryService::stop_service() {
  // Only a started thread is stopped; join returns once the loop's current poll ends and it
  // rechecks running.
  if (monitor_thread.joinable()) {
    running = false;
    monitor_thread.join();
  }
  // Clearing fires no removed callbacks, so receivers keep the last list they were given.
  devices.clear();
}

std::vector<SerialDeviceInfo> DiscoveryService::scan_devices() {
  std::vector<SerialDeviceInfo> found;
  // A failed enumerate gives an empty scan; the service then starts with no present adapters but
  // still follows events.
  std::unique_ptr<udev_enumerate, EnumerateDeleter> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) {
    return found;
  }
  udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
  udev_enumerate_scan_devices(enumerate.get());
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumerate.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    // Each list entry is a syspath; a device that cannot be opened from it is skipped.
    DevicePointer device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) {
      continue;
    }
    const LibudevDevice view(device.get());
    if (!view.usb_device_ancestor()) {
      continue;
    }
    found.push_back(make_serial_device_info(view));
  }
  return found;
}

// Each scanned tty gets its added callback here, in enumeration order.
void DiscoveryService::add_present_devices() {
  for (const auto& info : scan_devices()) {
    devices.add_present(info);
  }
}

void DiscoveryService::monitor_devices() {
  if (!monitor) {
    return;
  }
  // The descriptor is polled instead of reading with blocking, so the loop can notice running
  // turning false.
  const int fd = udev_monitor_get_fd(monitor.get());
  while (running) {
    pollfd wait{fd, POLLIN, 0};
    // A timeout (0), a poll error (-1) or readiness without POLLIN only loops back to the running
    // check.
    if (::poll(&wait, 1, WAIT_MILLISECONDS) <= 0 || (wait.revents & POLLIN) == 0) {
      continue;
    }
    DevicePointer device(udev_monitor_receive_device(monitor.get()));
    if (!device) {
      continue;
    }
    // The temporary view borrows device, which lives to the end of the iteration; the callbacks
    // run on this thread.
    devices.handle_event(LibudevDevice(device.get()));
  }
}

// The topic is fixed at construction; the program test sees it as the root followed by
// /resources/serial.
SerialResources::SerialResources() : topic(resource_list_topic("serial")) {}

// Logs, sets the status, then publishes; the program test expects its trace in exactly this order.
void SerialResources::on_serial_device_added(const SerialDeviceInfo& info) {
  MqttLogger::get()->info("new serial resource detected: {}", info.device_file);
  update_status(STATUS::device_connected);
  const auto known = std::find_if(serial_resources.begin(), serial_resources.end(),
                                  [&](const SerialDeviceInfo& entry) {
                                    return entry.device_file == info.device_file;
                                  });
  // A repeated add of one device file replaces its entry, so the published list holds each device
  // file once.
  if (known != serial_resources.end()) {
    *known = info;
  } else {
    serial_resources.push_back(info);
  }
  publish_serial_resources();
}

// Matches by device file alone because the removal info carries no usb_path or serial. An unknown
// device file still logs, sets the status and republishes the unchanged list.
void SerialResources::on_serial_device_removed(const SerialDeviceInfo& info) {
  MqttLogger::get()->info("serial resource removed: {}", info.device_file);
  update_status(STATUS::device_disconnected);
  serial_resources.erase(std::remove_if(serial_resources.begin(), serial_resources.end(),
                                        [&](const SerialDeviceInfo& entry) {
                                          return entry.device_file == info.device_file;
                                        }),
                         serial_resources.end());
  publish_serial_resources();
}

// Republishes the whole list each time, including an empty one after the last removal; the tests
// read each entry as {"resource": [device file, USB path, serial]}.
void SerialResources::publish_serial_resources() const {
  std::vector<Resource> resources;
  resources.reserve(serial_resources.size());
  for (const auto& entry : serial_resources) {
    resources.push_back({entry.device_file, entry.usb_path, entry.serial_number});
  }
  MqttLogger::check_published(
      Connection::get_instance("", system_path(MQTT_CONFIG_PATH)).publish(topic, make_resource_list(resources)), topic);
}

// The callbacks capture resources by reference; resources is declared before service, so it
// outlives the service and its thread.
int run_serial_discovery() {
  const auto logger = MqttLogger::create("serial_discovery");
  logger->info("starting serial discovery");
  SerialResources resources;
  std::optional<DiscoveryService> service;
  try {
    service.emplace([&](SerialDeviceInfo info) { resources.on_serial_device_added(info); },
                    [&](SerialDeviceInfo info) { resources.on_serial_device_removed(info); });
  } catch (const std::runtime_error&) {
    return 1;
  }
  // Follows the constructor, so the present adapters are already published when readiness is seen.
  ProgramStatus::get_instance().notify_readiness();
  ProgramStatus::get_instance().wait_for_end();
  // Joins the monitor thread before resources and the logger go out of scope.
  service.reset();
  return 0;
}

}  // namespace kx::gateway
