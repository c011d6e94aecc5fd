#include "kx/gateway/mqtt_event_dao.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_information.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

using information_model::symbol_list::PRIORITY;

MqttEventDAO::MqttEventDAO(std::optional<std::string> backup_file, std::optional<unsigned> backup_every,
                           std::optional<std::chrono::seconds> backup_period, std::optional<unsigned> max_events,
                           std::shared_ptr<DeviceInformation> information)
    : EventDAO(std::move(backup_file), backup_every, backup_period, max_events),
      device_information(std::move(information)) {}

std::string MqttEventDAO::severity_of(PRIORITY priority) {
  switch (priority) {
    case PRIORITY::Info:
      return "Informational";
    case PRIORITY::Notice:
      return "Notice";
    case PRIORITY::Warn:
      return "Warning";
    case PRIORITY::Alarm:
      return "Alert";
    case PRIORITY::Error:
      return "Error";
  }
  return "Informational";
}

nlohmann::json MqttEventDAO::to_device_event(const information_model::event::Event& event, std::int64_t id,
                                             const std::string& tenant_id) {
  return {{"eventId", std::to_string(id)},
          {"tenantId", tenant_id},
          {"eventTypeId", event.type_id},
          {"technicalMessage", event.message},
          {"message", event.message},
          {"severity", severity_of(event.priority)},
          {"category", ""},
          {"group", ""},
          {"sentAt", utils::to_iso8601_string(event.timestamp)}};
}

bool MqttEventDAO::add_event(const information_model::event::Event& event) {
  MqttLogger::get()->trace("add_event: {} ", event.message);
  if (!device_information) {
    return false;
  }
  // The store numbers the event on acceptance; the cloud gets that number.
  const std::optional<std::int64_t> id = queue_event(event);
  if (device_information->is_registered()) {
    Connection::get_instance("", system_path(MQTT_CONFIG_PATH))
        .publish("korvalune/events/" + device_information->get_serial_number() + "/deviceEvent",
                 to_device_event(event, id.value_or(0), device_information->get_tenant_id()));
  }
  if (!id && !overflow_reported.exchange(true)) {
    MqttLogger::get()->warn("Event queue overflow. Events are missing!");
  }
  return id.has_value();
}

}  // namespace kx::gateway
