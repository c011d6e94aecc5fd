#include "kx/kxdevicemounter/usb_monitor.hpp"

#include <libudev.h>
#include <poll.h>

#include <memory>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"

namespace kx::gateway {

namespace {

constexpr int WAIT_MILLISECONDS = 5000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Position after the run of digits starting at position.
std::size_t skip_digits(std::string_view text, std::size_t position) {
  while (position < text.size() && is_digit(text[position])) {
    ++position;
  }
  return position;
}

// A port path "<digits>-<digits>(.<digits>)+" starting at position and followed by ":": the
// position of that colon, or npos. Every run of digits is taken whole, so the end is unique.
std::size_t port_path_end(std::string_view text, std::size_t position) {
  std::size_t end = skip_digits(text, position);
  if (end == position || end >= text.size() || text[end] != '-') {
    return std::string_view::npos;
  }
  std::size_t start = end + 1;
  end = skip_digits(text, start);
  if (end == start) {
    return std::string_view::npos;
  }
  int hub_levels = 0;
  while (end < text.size() && text[end] == '.') {
    start = end + 1;
    const std::size_t next = skip_digits(text, start);
    if (next == start) {
      return std::string_view::npos;
    }
    end = next;
    ++hub_levels;
  }
  if (hub_levels == 0 || end >= text.size() || text[end] != ':') {
    return std::string_view::npos;
  }
  return end;
}

struct UdevDeleter {
  void operator()(udev* context) const { udev_unref(context); }
  void operator()(udev_enumerate* enumerate) const { udev_enumerate_unref(enumerate); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <typename T>
using UdevPointer = std::unique_ptr<T, UdevDeleter>;

}  // namespace

USBMonitor::USBMonitor(Queue* queue) : USBMonitor(queue, "udev") {}

USBMonitor::USBMonitor(Queue* event_queue, std::string source)
    : queue(event_queue), netlink_source(std::move(source)) {
  thread = std::thread(MqttLogger::log_unhandled_exceptions("usb monitor", [this] { monitor(); }, true));
}

USBMonitor::~USBMonitor() {
  stopping = true;
  if (thread.joinable()) {
    thread.join();
  }
}

unsigned USBMonitor::wait_for_initial_scan() {
  std::unique_lock<std::mutex> lock(scan_mutex);
  scan_condition.wait(lock, [this] { return scan_complete; });
  return scan_count;
}

void USBMonitor::signal_initial_scan(unsigned count, bool udev_ready) {
  {
    std::lock_guard<std::mutex> lock(scan_mutex);
    scan_count = count;
    watching = udev_ready;
    scan_complete = true;
  }
  scan_condition.notify_all();
}

// Same result as a full match of the sysfs path against the expression
//   .*\/usb\d*\/.*\/(\d+\-\d+(\.\d+)+)\:.*\/block\/.*(sd.\d*)$
// (ECMAScript, greedy), with the port from the first group and the device name from the third,
// but in linear space: the regular-expression engine recurses once per character and overflows
// the stack on long input.
std::optional<std::pair<std::filesystem::path, std::string>> USBMonitor::parse_block_device(
    std::string_view path) {
  if (path.size() > MAX_SYSFS_PATH || path.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  // The greedy ".*" before the device group puts it at the last "sd" that is followed by one
  // character and digits only.
  std::size_t device = std::string_view::npos;
  for (std::size_t i = path.size() < 3 ? 0 : path.size() - 2; i-- > 0;) {
    if (path.compare(i, 2, "sd") == 0 && i + 3 <= path.size() &&
        skip_digits(path, i + 3) == path.size()) {
      device = i;
      break;
    }
  }
  if (device == std::string_view::npos) {
    return std::nullopt;
  }
  constexpr std::string_view BLOCK = "/block/";
  std::size_t block = std::string_view::npos;
  for (std::size_t i = device + 1 < BLOCK.size() ? 0 : device + 1 - BLOCK.size(); i-- > 0;) {
    if (path.compare(i, BLOCK.size(), BLOCK) == 0) {
      block = i;
      break;
    }
  }
  if (block == std::string_view::npos) {
    return std::nullopt;
  }
  // The last "/" that starts a port path whose colon lies before "/block/".
  std::size_t port_start = std::string_view::npos;
  std::size_t port_end = std::string_view::npos;
  for (std::size_t i = block; i-- > 0;) {
    if (path[i] != '/') {
      continue;
    }
    const std::size_t end = port_path_end(path, i + 1);
    if (end != std::string_view::npos && end < block) {
      port_start = i + 1;
      port_end = end;
      break;
    }
  }
  if (port_start == std::string_view::npos) {
    return std::nullopt;
  }
  // A root hub component "/usb<digits>/" must end before the "/" in front of the port path.
  bool below_root_hub = false;
  for (std::size_t i = path.find("/usb"); i != std::string_view::npos && !below_root_hub;
       i = path.find("/usb", i + 1)) {
    const std::size_t slash = skip_digits(path, i + 4);
    below_root_hub = slash < path.size() && path[slash] == '/' && slash + 1 <= port_start - 1;
  }
  if (!below_root_hub) {
    return std::nullopt;
  }
  return std::make_pair(std::filesystem::path("/dev/" + std::string(path.substr(device))),
                        std::string(path.substr(port_start, port_end - port_start)));
}

void USBMonitor::push(int type, std::string_view sysfs_path) {
  const auto parsed = parse_block_device(sysfs_path);
  if (!parsed) {
    return;
  }
  queue->push(USBEvent{type, parsed->first, parsed->second});
}

void USBMonitor::monitor() {
  UdevPointer<udev> context(udev_new());
  if (!context) {
    signal_initial_scan(0, false);
    return;
  }

  unsigned count = 0;
  UdevPointer<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
  if (enumerate && udev_enumerate_add_match_subsystem(enumerate.get(), "block") >= 0 &&
      udev_enumerate_scan_devices(enumerate.get()) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
      const char* name = udev_list_entry_get_name(entry);
      if (name != nullptr && parse_block_device(name)) {
        push(USBEvent::ATTACHED, name);
        ++count;
      }
    }
  }
  enumerate.reset();

  UdevPointer<udev_monitor> monitor(
      udev_monitor_new_from_netlink(context.get(), netlink_source.c_str()));
  int fd = -1;
  if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", nullptr) >= 0 &&
      udev_monitor_enable_receiving(monitor.get()) >= 0) {
    fd = udev_monitor_get_fd(monitor.get());
  }
  if (fd < 0) {
    signal_initial_scan(0, false);
    return;
  }
  signal_initial_scan(count, true);

  const auto& status = ProgramStatus::get_instance();
  while (status.is_running() && !stopping) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, WAIT_MILLISECONDS) <= 0) {
      continue;
    }
    UdevPointer<udev_device> device(udev_monitor_receive_device(monitor.get()));
    if (!device) {
      continue;
    }
    const char* action = udev_device_get_action(device.get());
    const char* path = udev_device_get_syspath(device.get());
    if (action == nullptr || path == nullptr) {
      continue;
    }
    const std::string_view verb(action);
    if (verb == "add") {
      push(USBEvent::ATTACHED, path);
    } else if (verb == "remove") {
      push(USBEvent::DETACHED, path);
    }
  }
}

}  // namespace kx::gateway
