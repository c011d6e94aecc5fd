/*
 * Mounts USB sticks and lends them out to clients over MQTT. The monitor thread fills the queue.
 * run drains it, mounting each attached stick read-only and dropping every mount of a detached
 * one. The acquire and release handlers run on the connection's callbacks and add or remove
 * read-write bind mounts. All of these share the devices map under one recursive mutex, keyed by
 * device node, whose first mount point is always the read-only one. Every change ends in
 * publish_read_only_list.
 */
#include "kx/kxdevicemounter/device_mounter.hpp"

#include <sys/mount.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/process.hpp"
#include "mount_info.hpp"

namespace kx::gateway {

namespace {

constexpr const char* USB_MOUNT_ROOT = "/mnt/usb";
// Process information is the kernel's: the real /proc, also under KX_ROOT.
constexpr const char* MOUNT_INFO = "/proc/self/mountinfo";
// Sticks are untrusted media: no device files and no set-id programs from them.
constexpr unsigned long UNTRUSTED = MS_NOSUID | MS_NODEV;

using messages::usb::Devices;
using messages::usb::DevicesRo;
using messages::usb::usb_device;

// A monitor on another udev source than "udev".
class SourceMonitor : public USBMonitor {
 public:
  SourceMonitor(Queue* queue, std::string source) : USBMonitor(queue, std::move(source)) {}
};

// Every use goes through the same process-wide instance, so MqttLogger::create must already have
// set it up.
Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

std::string acquire_filter() { return std::string(TOPIC_USB_ACQUIRE) + "+"; }
std::string release_filter() { return std::string(TOPIC_USB_RELEASE) + "+"; }

// A client name that is one path component of its own below "/mnt/usb".
bool is_client_name(const std::string& client) {
  // Rejects names that would leave the client's own directory below the mount root or land in the
  // read-only area, so a topic ending in ".." or the read-only suffix gets nothing.
  return !client.empty() && client != "." && client != ".." && client != SUFFIX_USB_RO &&
         client.find('/') == std::string::npos;
}

std::filesystem::path device_node_of(const std::filesystem::path& path) {
  // Maps a mount point back to its device's key: for example <root>/<client>/sda1 becomes
  // /dev/sda1, as does the read-only mount point of that stick.
  return std::filesystem::path("/dev") / path.filename();
}

}  // namespace

DeviceMounter::DeviceMounter() : DeviceMounter(Options{}) {}

DeviceMounter::DeviceMounter(const Options& options)
    : file_system_type(options.file_system_type), mount_root(system_path(USB_MOUNT_ROOT)) {
  // Runs before the monitor exists, so it can only remove mounts of earlier runs and never the
  // fresh ones of this run.
  remove_leftover_mounts();
  monitor = std::make_unique<SourceMonitor>(&queue, options.udev_source);
  auto& mqtt = connection();
  mqtt.add_subscription(acquire_filter(), [this](const std::string& topic, const nlohmann::json& payload) {
    acquire(topic, payload);
  });
  mqtt.add_subscription(release_filter(), [this](const std::string& topic, const nlohmann::json& payload) {
    release(topic, payload);
  });
}

DeviceMounter::~DeviceMounter() {
  auto& mqtt = connection();
  // Handlers go first so that no callback reaches members that are being torn down.
  mqtt.remove_subscription(acquire_filter());
  mqtt.remove_subscription(release_filter());
  // The monitor thread is joined before the queue is destroyed, so nothing pushes into a destroyed
  // queue. destroy then wakes a pop in run with QueueDestroyedException.
  monitor.reset();
  queue.destroy();
}

void DeviceMounter::run() {
  const unsigned initial = monitor->wait_for_initial_scan();
  if (!monitor->is_watching()) {
    throw std::runtime_error("could not create udev monitor");
  }
  auto& status = ProgramStatus::get_instance();
  // Readiness waits until the events of the initial scan have been handled. With nothing found, it
  // is signalled at once.
  if (initial == 0) {
    publish_read_only_list();
    status.notify_readiness();
  }
  unsigned remaining = initial;
  const auto logger = MqttLogger::get();
  while (status.is_running()) {
    USBEvent event;
    try {
      event = queue.pop();
    } catch (const QueueDestroyedException&) {
      return;
    }
    if (event.type == USBEvent::DETACHED) {
      logger->info("usb stick detached from usb port {}: {}", event.port, event.device.string());
      std::lock_guard<std::recursive_mutex> lock(mutex);
      if (devices.count(event.device) != 0) {
        unmount_all(event.device);
        devices.erase(event.device);
      }
    } else {
      logger->info("usb stick attached on usb port {}: {}", event.port, event.device.string());
      std::lock_guard<std::recursive_mutex> lock(mutex);
      // A repeated attach drops the old mounts first, so the stick can be mounted again.
      if (devices.count(event.device) != 0) {
        unmount_all(event.device);
      }
      devices[event.device] = Entry{event.port, {}};
      mount_device(event.device, std::string(SUFFIX_USB_RO), true);
    }
    publish_read_only_list();
    // Counts down the initial events. For example, with initial 2 (a disk sda and its partition
    // sda1) readiness follows the second event, and later events leave remaining at 0.
    if (remaining > 0 && --remaining == 0) {
      status.notify_readiness();
    }
  }
}

std::filesystem::path DeviceMounter::mount_point_of(const std::string& area,
                                                    const std::string& name) const {
  // Plain concatenation, so area "x" and name "sda1" give <root>/x/sda1.
  return std::filesystem::path(mount_root + "/" + area + "/" + name);
}

bool DeviceMounter::mount_device(const std::filesystem::path& source, const std::string& area,
                                 bool read_only) {
  const std::string name = source.filename().string();
  const std::filesystem::path mount_point = mount_point_of(area, name);
  const auto logger = MqttLogger::get();
  // create_directories returns false for a directory that already exists, so a second mount on the
  // same point is refused here.
  if (!std::filesystem::create_directories(mount_point)) {
    logger->error("could not create mount point {}", mount_point.string());
    return false;
  }
  bool mounted = false;
  if (read_only) {
    const std::string node = system_path(source.string());
    mounted = ::mount(node.c_str(), mount_point.c_str(), file_system_type.c_str(),
                      MS_RDONLY | MS_NOATIME | UNTRUSTED, "") == 0;
  } else if (::mount(source.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    // A remount without MS_RDONLY turns the bind writable while the read-only mount it came from
    // stays as it was.
    mounted = ::mount(nullptr, mount_point.c_str(), nullptr,
                      MS_REMOUNT | MS_SYNCHRONOUS | MS_NOATIME | UNTRUSTED, nullptr) == 0;
    if (!mounted) {
      // A bind that stays read-only is no loan; take it away again.
      ::umount2(mount_point.c_str(), MNT_DETACH);
    }
  }
  if (!mounted) {
    logger->debug("could not mount USB stick: {}", name);
    remove_directory(mount_point);
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The record is keyed by the node derived from source, so a read-write loan of
  // <root>/ro-area/sda1 lands in the entry of /dev/sda1 after its read-only mount.
  devices[device_node_of(source)].mount_points.push_back(mount_point);
  return true;
}

void DeviceMounter::unmount(const std::filesystem::path& mount_point) {
  // MNT_DETACH detaches at once even while files are open; the record is dropped whether or not
  // this succeeds.
  if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) {
    MqttLogger::get()->debug("failed to unmount {}", mount_point.string());
  }
  remove_directory(mount_point);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto entry = devices.find(device_node_of(mount_point));
  if (entry == devices.end()) {
    return;
  }
  auto& points = entry->second.mount_points;
  for (auto it = points.begin(); it != points.end(); ++it) {
    if (*it == mount_point) {
      points.erase(it);
      break;
    }
  }
}

void DeviceMounter::unmount_all(const std::filesystem::path& device) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto entry = devices.find(device);
  while (entry != devices.end() && !entry->second.mount_points.empty()) {
    const std::size_t before = entry->second.mount_points.size();
    unmount(entry->second.mount_points.back());
    entry = devices.find(device);
    // If unmount could not find and erase the point, the list did not shrink; popping it here
    // keeps the loop from repeating forever.
    if (entry != devices.end() && entry->second.mount_points.size() >= before) {
      entry->second.mount_points.pop_back();
    }
  }
}

void DeviceMounter::publish_read_only_list() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  std::vector<usb_device> list;
  for (const auto& [device, entry] : devices) {
    if (!entry.mount_points.empty()) {
      // Only the front mount, the read-only one, is listed; entries whose read-only mount failed
      // are left out.
      list.push_back(usb_device{device, entry.mount_points.front(), entry.port});
    }
  }
  const nlohmann::json payload = messages::usb::devices_to_json(list);
  // Comparing the JSON forms avoids republishing an unchanged retained message after every event.
  if (payload == messages::usb::devices_to_json(last_published)) {
    return;
  }
  const bool empty = list.empty();
  last_published = std::move(list);
  // The empty list goes out as null, which is sent as "{}".
  MqttLogger::check_published(
      connection().publish_retained(DevicesRo::get_static_topic(), empty ? nlohmann::json() : payload),
      DevicesRo::get_static_topic());
}

void DeviceMounter::acquire(const std::string& topic, const nlohmann::json& payload) {
  const auto message = Devices::from_json(topic, payload);
  if (!message) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const std::string client = utils::get_last_part(topic, "/");
  const bool client_ok = is_client_name(client);
  for (const auto& stick : message->get_devices()) {
    try {
      // A bad client name still lets the loop run through the list, but every stick is skipped.
      if (!client_ok) {
        continue;
      }
      // Only the shared read-only mount of a known stick is lent.
      const auto entry = devices.find(device_node_of(stick.mount_point));
      if (entry == devices.end() || entry->second.mount_points.empty() ||
          entry->second.mount_points.front() != stick.mount_point) {
        continue;
      }
      if (!mount_device(stick.mount_point, client, false)) {
        continue;
      }
      const usb_device lent{stick.device, mount_point_of(client, stick.mount_point.filename().string()),
                            stick.port};
      // The grant goes to the available topic with the client's name appended, carrying the new
      // read-write mount point.
      const Devices grant(std::string(TOPIC_USB_AVAILABLE) + client, {lent});
      MqttLogger::check_published(grant.publish(), grant.get_topic());
    } catch (const std::exception& e) {
      MqttLogger::get()->error("could not handle usb request: {}", e.what());
    }
  }
}

void DeviceMounter::release(const std::string& topic, const nlohmann::json& payload) {
  const auto message = Devices::from_json(topic, payload);
  if (!message) {
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const std::string client = utils::get_last_part(topic, "/");
  const bool client_ok = is_client_name(client);
  for (const auto& stick : message->get_devices()) {
    try {
      MqttLogger::get()->debug("unmounting {}", stick.mount_point.string());
      if (!client_ok) {
        continue;
      }
      // Only a mount point lent to this very client is given back.
      const std::filesystem::path& path = stick.mount_point;
      // A path outside the client's own area, for example another client's mount, fails this test.
      if (path != mount_point_of(client, path.filename().string())) {
        continue;
      }
      const auto entry = devices.find(device_node_of(path));
      if (entry == devices.end()) {
        continue;
      }
      const auto& points = entry->second.mount_points;
      bool lent = false;
      // Index 0 is the shared read-only mount, so only the lent ones from index 1 onwards can be
      // released.
      for (std::size_t i = 1; i < points.size() && !lent; ++i) {
        lent = points[i] == path;
      }
      if (lent) {
        unmount(path);
      }
    } catch (const std::exception& e) {
      MqttLogger::get()->error("could not handle usb request: {}", e.what());
    }
  }
}

void DeviceMounter::remove_directory(const std::filesystem::path& directory) {
  std::error_code error;
  // remove returns false without an error for a missing directory, so only real failures are
  // logged.
  if (!std::filesystem::remove(directory, error) && error) {
    MqttLogger::get()->warn("could not remove mount point {}: {}", directory.string(),
                            error.message());
  }
}

void DeviceMounter::remove_leftover_mounts() {
  std::ifstream table(MOUNT_INFO);
  if (!table) {
    return;
  }
  std::ostringstream text;
  text << table.rdbuf();
  std::error_code error;
  // The kernel lists resolved paths, so the prefix is resolved too; if that fails, the root is
  // used as given.
  std::filesystem::path root = std::filesystem::weakly_canonical(mount_root, error);
  if (error) {
    root = mount_root;
  }
  for (const auto& point : mount_points_below(parse_mount_points(text.str()), root.string())) {
    // Deepest first, so that nested mounts come off before their parents.
    if (::umount2(point.c_str(), MNT_DETACH) != 0) {
      MqttLogger::get()->debug("failed to unmount {}", point);
    }
  }
  // Directories are removed only in a second pass, once every mount below the root has been
  // detached.
  for (const auto& point : mount_points_below(parse_mount_points(text.str()), root.string())) {
    if (std::filesystem::is_directory(point, error)) {
      remove_directory(point);
    }
  }
}

}  // namespace kx::gateway
