/*
 * Offers software updates published over MQTT and carries them through download and install. The
 * constructor reads the retained system info for the serial number and subscribes to three topics:
 * a generic notification keyed by device type and installed version, and per-gateway
 * updateAvailable and updateLink topics. A notification newer than the installed version is stored
 * in update_info and reported to the controller. trigger_update then publishes a request naming
 * that update, and the updateLink answer supplies the URL and expiry. on_update_link claims the
 * controller's single update slot, runs run_update and hands the result to finish_update, while
 * info_mutex guards update_info across these callbacks.
 */
#include "kx/kxupdater/network_updater.hpp"

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"
#include "update_tools.hpp"

namespace kx::gateway {

namespace {

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

}  // namespace

NetworkUpdater::NetworkUpdater(const std::shared_ptr<IUpdateController>& controller) : AUpdater(controller) {
  const auto info = messages::fetch_retained<messages::system::Info>();
  if (info) {
    serial_number = info->get_serial_number();
    // A rejected serial number is cleared rather than kept, so gateway_topics then ends in an
    // empty segment; dump() quotes and escapes the value for the log.
    if (!is_safe_serial_number(serial_number)) {
      MqttLogger::get()->error("invalid serial number " + nlohmann::json(serial_number).dump());
      serial_number.clear();
    }
  }
  const std::string type_id = get_device_type_id();
  const std::string gateway_topics = "korvalune/ota/" + serial_number;
  request_topic = gateway_topics + "/updateRequest";
  auto& mqtt = connection();
  // The generic topic embeds the installed version as read at construction, so only notifications
  // addressed to exactly that version arrive here.
  mqtt.add_subscription("korvalune/ota/updateNotification/" + type_id + "/1/" +
                            controller->get_current_version().to_string() + "/updateAvailable",
                        [this](const std::string&, const nlohmann::json& payload) {
                          on_update_notification(payload, true);
                        });
  mqtt.add_subscription(gateway_topics + "/updateAvailable", [this](const std::string&, const nlohmann::json& payload) {
    on_update_notification(payload, false);
  });
  mqtt.add_subscription(gateway_topics + "/updateLink",
                        [this](const std::string&, const nlohmann::json& payload) { on_update_link(payload); });
}

bool NetworkUpdater::is_update_available() { return !get_update_version().is_zero(); }

// generic tells the broadcast topic from the per-gateway one; only a generic notification on an
// unregistered gateway asks for the link at once.
void NetworkUpdater::on_update_notification(const nlohmann::json& payload, bool generic) {
  const auto logger = MqttLogger::get();
  const std::string kind = generic ? "Generic" : "Specific";
  logger->trace("{} update available: {}", kind, payload.dump());
  const auto controller = update_controller.lock();
  if (!controller) {
    logger->error("Invalid reference to update_controller");
    return;
  }
  try {
    const auto name = payload.at("updateName").get<std::string>();
    const Version version(payload.at("version").get<std::string>());
    logger->debug("{} network update available: {}, {}", kind, version.to_string(), name);
    const Version installed = controller->get_current_version();
    logger->trace("update installed: {}", installed.to_string());
    // An offered version equal to or older than the installed one returns here, leaving any
    // earlier update_info and update version untouched.
    if (!(installed < version)) {
      return;
    }
    std::lock_guard<std::recursive_mutex> lock(info_mutex);
    // URL and expiry stay empty until an updateLink arrives, since only on_update_link fills them.
    update_info = UpdateInfo{name, version, std::nullopt, std::nullopt};
    // get_update_version, which is_update_available and the controller's on_update_found read,
    // reports this value from now on.
    set_update_version(version);
    controller->on_update_found();
    const bool unregistered = controller->is_unregistered();
    logger->trace("is_unregistered: {}", unregistered);
    if (generic && unregistered) {
      trigger_update();
    }
  } catch (const std::exception& e) {
    logger->error("error processing update information: {}", e.what());
  }
}

// Returns false without publishing when no update version is recorded; true only means the request
// was published, and the link arrives later through on_update_link.
bool NetworkUpdater::trigger_update() {
  const auto logger = MqttLogger::get();
  logger->trace("trigger update");
  if (!is_update_available()) {
    return false;
  }
  std::lock_guard<std::recursive_mutex> lock(info_mutex);
  const nlohmann::json request{{"fileName", update_info.name}};
  logger->trace("sending update request. contents: {}", request.dump());
  return connection().publish(request_topic, request);
}

void NetworkUpdater::on_update_link(const nlohmann::json& payload) {
  const auto logger = MqttLogger::get();
  logger->trace("update link received: {}", payload.dump());
  const auto controller = update_controller.lock();
  if (!controller) {
    logger->error("Invalid reference to update_controller");
    return;
  }
  try {
    const auto name = payload.at("updateName").get<std::string>();
    const Version version(payload.at("version").get<std::string>());
    const auto url = payload.at("updateUrl").get<std::string>();
    // validUntil is parsed as ISO 8601 and cast to the system clock's duration so it can be
    // compared with system_clock::now() below.
    const auto valid_until = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        utils::time_point_from_iso8601_string(payload.at("validUntil").get<std::string>()));
    std::lock_guard<std::recursive_mutex> lock(info_mutex);
    update_info = UpdateInfo{name, version, url, valid_until};
    if (valid_until < std::chrono::system_clock::now()) {
      logger->error("the received update link has expired");
      return;
    }
    // While another update holds the controller's slot this returns false, so a second link
    // arriving during an install is dropped.
    if (!controller->try_begin_update()) {
      return;
    }
    update_status(STATUS::software_update_in_progress);
    // finish_update releases the slot only on failure; after a successful run_update it stays
    // taken.
    controller->finish_update(run_update());
  } catch (const std::exception& e) {
    logger->error("error processing update information: {}", e.what());
  }
}

// Holds info_mutex for the whole download so update_info.url cannot change midway; a link never
// received gives curl an empty URL.
bool NetworkUpdater::fetch_package() {
  std::lock_guard<std::recursive_mutex> lock(info_mutex);
  publish_progress("settings.update.status.downloading", 30);
  const bool unpacked = update_tools::download_and_unpack(update_info.url.value_or(""), staging_directory());
  publish_progress("settings.update.status.downloading", 40);
  return unpacked;
}

}  // namespace kx::gateway
