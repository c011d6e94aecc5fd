/*
 * Offers software updates from USB sticks reported on the USB devices topic. Each devices message
 * re-scans the sticks, picks the mount point whose package header line parses as the highest
 * version, and records it in stick_path and chosen_version under mutex. The controller is told
 * when that choice changes. When auto update is on and the choice is newer than the installed
 * version, it claims the controller's update slot and installs at once; fetch_package streams the
 * package file from the stick through unpack_package_stream.
 */
#include "kx/kxupdater/usb_updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "update_tools.hpp"

namespace kx::gateway {

namespace fs = std::filesystem;

USBUpdater::USBUpdater(const std::shared_ptr<IUpdateController>& controller) : AUpdater(controller) {
  Connection::get_instance("", system_path(MQTT_CONFIG_PATH))
      .add_subscription(messages::usb::DevicesRo::get_static_topic(),
                        [this](const std::string& /*topic*/, const nlohmann::json& payload) {
                          on_sticks_changed(payload);
                        });
}

bool USBUpdater::has_package(const fs::path& mount_directory) {
  std::error_code error;
  // symlink_status counts a dangling link at the package path as present; an error gives an
  // unknown status, read as absent.
  return fs::exists(fs::symlink_status(mount_directory / package_path, error));
}

std::string USBUpdater::read_header_line(const fs::path& mount_directory) {
  return update_tools::read_first_line(mount_directory / package_path);
}

bool USBUpdater::is_update_available() {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return !stick_path.empty() && has_package(stick_path);
}

void USBUpdater::on_sticks_changed(const nlohmann::json& payload) {
  const auto list = messages::usb::DevicesRo::from_json(payload);
  if (!list) {
    return;
  }
  const auto controller = update_controller.lock();
  if (!controller) {
    MqttLogger::get()->error("Invalid reference to update_controller");
    return;
  }
  // Only a version comparing greater replaces best, so on equal versions the first stick wins;
  // with no usable stick best and best_path stay default-constructed.
  Version best;
  fs::path best_path;
  for (const auto& stick : list->get_devices()) {
    if (!has_package(stick.mount_point)) {
      MqttLogger::get()->info("no software update found on {}", stick.device.string());
      continue;
    }
    const std::string header = read_header_line(stick.mount_point);
    if (header.empty()) {
      continue;
    }
    try {
      const Version version(header);
      if (best < version) {
        best = version;
        best_path = stick.mount_point;
      }
    } catch (const std::exception&) {
      // not a version: the stick is left out
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Order is tested with < both ways, plus hash and path; the same version on another stick thus
  // still moves stick_path and notifies the controller.
  if (best < chosen_version || chosen_version < best || best.hash != chosen_version.hash || best_path != stick_path) {
    stick_path = best_path;
    chosen_version = best;
    set_update_version(best);
    controller->on_update_found();
  }
  // The controller is notified even when nothing newer is offered; installing also needs auto
  // update on and a free update slot.
  if (!(controller->get_current_version() < chosen_version)) {
    return;
  }
  if (!controller->is_auto_update()) {
    return;
  }
  if (controller->try_begin_update()) {
    controller->finish_update(trigger_update());
  }
}

bool USBUpdater::trigger_update() {
  update_status(STATUS::software_update_in_progress);
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // Checked again under mutex, because the package may have gone since the stick was chosen.
  if (!is_update_available()) {
    return false;
  }
  return run_update();
}

bool USBUpdater::fetch_package() {
  publish_progress("settings.update.status.extracting", 30);
  fs::path package;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    package = stick_path / package_path;
  }
  // O_CLOEXEC keeps this descriptor out of the tar child, which reads the package only through its
  // pipe.
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool unpacked = update_tools::unpack_package_stream(fd, staging_directory());
  ::close(fd);
  return unpacked;
}

}  // namespace kx::gateway
