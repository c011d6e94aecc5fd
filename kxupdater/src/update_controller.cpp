/*
 * Coordinates the USB and network update sources and the gateway's update state over MQTT. init
 * must be called on a controller owned by a shared_ptr, since it hands shared_from_this to both
 * updaters. It reads the installed version, subscribes to registration, command and settings
 * topics, resets the retained status, removes leftover installations, creates the updaters and
 * then blocks. Updaters call back into on_update_found, try_begin_update and finish_update, while
 * the start_update command picks a source. Separate mutexes guard the source pointers, the
 * in-progress flag, the auto-update setting and the registration state.
 */
#include "kx/kxupdater/update_controller.hpp"

#include <nlohmann/json.hpp>

#include "kx/kxupdater/a_updater.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/kxupdater/network_updater.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/kxupdater/usb_updater.hpp"

namespace kx::gateway {

namespace {

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

// The found record this process published last.
std::mutex last_found_mutex;
// Compared before each publish so an unchanged record is not sent again; it changes only after a
// successful publish.
nlohmann::json last_found;

}  // namespace

void UpdateController::init() {
  const auto logger = MqttLogger::get();
  const auto info = messages::fetch_retained<messages::system::Info>();
  if (info) {
    // Must be read before NetworkUpdater is built, because its constructor puts this version into
    // its subscription topic; get_current_version returns it without locking.
    current_version = Version(info->get_software_version());
  } else {
    logger->debug("could not get current software version");
  }
  auto& mqtt = connection();
  mqtt.add_subscription(std::string(TOPIC_CLOUD_REGISTRATION_STATE),
                        [this](const std::string& topic, const nlohmann::json& payload) {
                          on_registration_state(topic, payload);
                        });
  mqtt.add_subscription(std::string(TOPIC_UPDATE_CMD), [this](const std::string& topic, const nlohmann::json& payload) {
    on_update_command(topic, payload);
  });
  mqtt.add_subscription(std::string(TOPIC_SETTINGS_UPDATE),
                        [this](const std::string& topic, const nlohmann::json& payload) {
                          on_update_setting(topic, payload);
                        });
  // Replaces the retained update status with an empty JSON value at startup.
  MqttLogger::check_published(mqtt.publish_retained(std::string(TOPIC_UPDATE_STATUS), nlohmann::json()),
                              std::string(TOPIC_UPDATE_STATUS));
  AUpdater::remove_incomplete_installation();
  // Until each pointer is stored, get_usb_updater and get_network_updater return null, which
  // on_update_found and start_update check before use.
  auto usb = std::make_shared<USBUpdater>(shared_from_this());
  {
    std::lock_guard<std::mutex> lock(sources_mutex);
    usb_updater = usb;
  }
  auto network = std::make_shared<NetworkUpdater>(shared_from_this());
  {
    std::lock_guard<std::mutex> lock(sources_mutex);
    network_updater = network;
  }
  auto& status = ProgramStatus::get_instance();
  status.notify_readiness();
  // init does not return from here until ProgramStatus reports the end; the MQTT callbacks do all
  // further work meanwhile.
  status.wait_for_end();
}

std::shared_ptr<IUpdater> UpdateController::get_usb_updater() {
  std::lock_guard<std::mutex> lock(sources_mutex);
  return usb_updater;
}

std::shared_ptr<IUpdater> UpdateController::get_network_updater() {
  std::lock_guard<std::mutex> lock(sources_mutex);
  return network_updater;
}

// Builds one record from both sources; USB is checked second, so its version and source overwrite
// the network ones when both have an update. With neither, found stays a null JSON value,
// published once when it differs from last_found.
void UpdateController::on_update_found() {
  const auto logger = MqttLogger::get();
  nlohmann::json found;
  if (const auto network = get_network_updater(); network && network->is_update_available()) {
    const std::string version = network->get_update_version().to_string();
    logger->info("software update found on Network. Version {}", version);
    found["version"] = version;
    found["source"] = "Network";
    update_status(STATUS::software_update_found);
  }
  if (const auto usb = get_usb_updater(); usb && usb->is_update_available()) {
    const std::string version = usb->get_update_version().to_string();
    logger->info("software update found on USB, Version {}", version);
    found["version"] = version;
    found["source"] = "USB";
    update_status(STATUS::software_update_found);
  }
  std::lock_guard<std::mutex> lock(last_found_mutex);
  if (found != last_found) {
    // Refused: the next search publishes it again.
    if (MqttLogger::check_published(connection().publish_retained(std::string(TOPIC_UPDATE_AVAILABLE), found),
                                    std::string(TOPIC_UPDATE_AVAILABLE))) {
      last_found = found;
    }
  }
}

// Test and set under one lock: only the caller that receives true may run an install until
// finish_update(false) frees the slot.
bool UpdateController::try_begin_update() {
  std::lock_guard<std::mutex> lock(update_in_progress_mutex);
  if (update_in_progress) {
    return false;
  }
  update_in_progress = true;
  return true;
}

// A success leaves update_in_progress set, so no further try_begin_update succeeds in this
// process; a failure clears it and publishes the error status.
void UpdateController::finish_update(bool success) {
  if (success) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(update_in_progress_mutex);
    update_in_progress = false;
  }
  update_status(STATUS::error);
}

bool UpdateController::is_auto_update() {
  std::lock_guard<std::mutex> lock(auto_update_mutex);
  return auto_update;
}

void UpdateController::set_auto_update(bool value) {
  std::lock_guard<std::mutex> lock(auto_update_mutex);
  auto_update = value;
}

bool UpdateController::is_unregistered() {
  std::lock_guard<std::mutex> lock(registered_mutex);
  return !registered;
}

Version UpdateController::get_current_version() { return current_version; }

// USB takes precedence: while the stick has a package the network source is not tried, even if the
// USB trigger fails. The network path also needs a version newer than current_version. Every path
// that does not return clears the retained status and reports error.
void UpdateController::start_update() {
  if (const auto usb = get_usb_updater(); usb && usb->is_update_available()) {
    if (usb->trigger_update()) {
      return;
    }
  } else if (const auto network = get_network_updater(); network && network->is_update_available()) {
    if (current_version < network->get_update_version() && network->trigger_update()) {
      return;
    }
  }
  MqttLogger::check_published(connection().publish_retained(std::string(TOPIC_UPDATE_STATUS), nlohmann::json()),
                              std::string(TOPIC_UPDATE_STATUS));
  update_status(STATUS::error);
}

// A payload that from_json rejects leaves registered unchanged.
void UpdateController::on_registration_state(const std::string& /*topic*/, const nlohmann::json& payload) {
  const auto state = messages::cloud::RegistrationState::from_json(payload);
  if (state) {
    std::lock_guard<std::mutex> lock(registered_mutex);
    registered = state->is_registered();
  }
}

// A payload without a boolean auto_update field is logged at debug level and leaves the setting as
// it was.
void UpdateController::on_update_setting(const std::string& /*topic*/, const nlohmann::json& payload) {
  try {
    set_auto_update(payload.at("auto_update").get<bool>());
  } catch (const std::exception& e) {
    MqttLogger::get()->debug("error in update command: {}", e.what());
  }
}

// Only start_update is acted on; a missing or non-string command field throws inside at() or get()
// and is logged.
void UpdateController::on_update_command(const std::string& /*topic*/, const nlohmann::json& payload) {
  const auto logger = MqttLogger::get();
  try {
    const auto command = payload.at("command").get<std::string>();
    if (command == "start_update") {
      logger->trace("update command received");
      start_update();
    } else {
      logger->debug("unknown command received: {}", command);
    }
  } catch (const std::exception& e) {
    logger->debug("error in update command: {}", e.what());
  }
}

}  // namespace kx::gateway
