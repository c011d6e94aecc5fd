// Cloud registration, tenant, device-information change requests, remote configuration and the
// telemetry entries of the device service.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "callback_guard.hpp"
#include "cloud_handlers.hpp"
#include "kx/gateway/cloud_requests.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/iso8601.hpp"

namespace kx::gateway {

namespace {

// Process-wide state of the cloud handlers; touched by the dispatch thread only.
struct CloudHandlerState {
  // Whether the registrationState subscription exists. It is process-wide, so only one service
  // subscribes.
  bool registration_subscribed = false;
  // The previous registrationState document. It starts as null, which member_or_null reads as null
  // state and tenantId.
  nlohmann::json last_registration;
  // Stays empty until the first tenant message, so "no tenant seen yet" differs from an empty
  // tenant id.
  std::optional<std::string> last_tenant_id;
};

// Function-local static, built on first use; forget_cloud_handlers replaces it with a fresh
// default.
CloudHandlerState& handler_state() {
  static CloudHandlerState state;
  return state;
}

// Returns a shared static null for non-objects and absent keys, so comparisons need no checks. For
// example, a null previous document against one with "state": "x" compares null with "x" and
// differs.
const nlohmann::json& member_or_null(const nlohmann::json& document, const char* key) {
  static const nlohmann::json null_value;
  if (document.is_object()) {
    const auto found = document.find(key);
    if (found != document.end()) {
      return *found;
    }
  }
  return null_value;
}

}  // namespace

void forget_cloud_handlers() { handler_state() = CloudHandlerState(); }

void DeviceService::add_real_time_data(const std::string& telemetry_id, const std::string& name,
                                       std::optional<ValueType> value_type,
                                       const std::optional<std::string>& engineering_unit,
                                       std::optional<std::uint8_t> fraction_digits) {
  // Both telemetry accessors throw runtime_error while the service has no real-time data object.
  if (!real_time_data) {
    throw std::runtime_error("Device service has no real time data object");
  }
  real_time_data->add(telemetry_id, name, value_type, engineering_unit, fraction_digits);
}

RealTimeDataEntry& DeviceService::get_real_time_data(const std::string& telemetry_id) {
  if (!real_time_data) {
    throw std::runtime_error("Device service has no real time data object");
  }
  return real_time_data->entry(telemetry_id);
}

// Snapshots the device information object and its publication count before changing the flag, so
// the publishing step below can tell whether another pass already sent the record. An unchanged
// flag returns before any subscription or publication work.
void DeviceService::update_gateway_main_device_registration_state(bool registered) {
  // A pass that publishes the changed record meanwhile stands for the forced publication below.
  const auto before = current_device_information();
  const std::uint64_t publications = before ? before->publications() : 0;
  {
    std::lock_guard<std::mutex> lock(registration_mutex);
    MqttLogger::get()->trace("update_gateway_main_device_registration_state: current: {}, new: {}",
                             gateway_main_device_registered, registered);
    if (registered == gateway_main_device_registered) {
      return;
    }
    gateway_main_device_registered = registered;
    if (const auto information = current_device_information()) {
      information->set_registered(registered);
    }
  }
  const std::string topic = "korvalune/registration/" + get_serial_number() + "/registrationState";
  CloudHandlerState& handlers = handler_state();
  // The connected event is sent, then the subscription is added, at most once per process while
  // sending to the cloud is allowed.
  if (is_allowed_to_send_to_cloud() && !handlers.registration_subscribed) {
    send_connected_event();
    MqttLogger::get()->trace("add subscription for {}", topic);
    // The callback holds its own shared_ptr to the guard and reaches the service only through it.
    const std::shared_ptr<CallbackGuard> callbacks = guard;
    connection.add_subscription(topic, [callbacks](const std::string&, const nlohmann::json& payload) {
      callbacks->call([&payload](DeviceService& service) { service.on_device_registration(payload); });
    });
    handlers.registration_subscribed = true;
  }
  // Once sending is no longer allowed, the subscription is dropped so a later change can subscribe
  // again.
  if (!is_allowed_to_send_to_cloud() && handlers.registration_subscribed) {
    MqttLogger::get()->trace("remove subscription for {}", topic);
    connection.remove_subscription(topic);
    handlers.registration_subscribed = false;
  }
  MqttLogger::get()->trace("force update of device information");
  const auto information = current_device_information();
  // A missing object, or a different one than at the start, gets an unconditional forced
  // publication.
  if (!information || information != before) {
    publish_device_information(true);
  } else if (is_running() && (is_allowed_to_send_to_cloud() || is_gateway_main_device_service())) {
    information->publish_unless_published_since(publications);
  }
}

// Arrays, strings and numbers are refused. A null document is accepted and compares like one
// without state and tenantId.
void DeviceService::on_device_registration(const nlohmann::json& document) {
  if (!document.is_object() && !document.is_null()) {
    MqttLogger::get()->debug("invalid device registration document: {}", document.dump());
    return;
  }
  CloudHandlerState& handlers = handler_state();
  // The publication is forced only when state or tenantId differs from the previous document;
  // other members are ignored.
  const bool same = member_or_null(document, "state") == member_or_null(handlers.last_registration, "state") &&
                    member_or_null(document, "tenantId") == member_or_null(handlers.last_registration, "tenantId");
  // The document is stored even when unchanged, so the next one is compared against it.
  handlers.last_registration = document;
  publish_device_information(!same);
}

// Invalid tenant messages are dropped. Otherwise the deregistration check runs first, then the
// tenant goes to the device information and to the telemetry.
void DeviceService::on_tenant(const nlohmann::json& payload) {
  const auto message = messages::cloud::TenantId::from_json(payload);
  if (!message) {
    return;
  }
  const std::string tenant = message->get_tenant_id();
  check_for_deregistration(tenant);
  if (const auto information = current_device_information()) {
    information->set_tenant_id(tenant);
    publish_device_information(false);
  }
  if (real_time_data) {
    real_time_data->set_tenant_id(tenant);
  }
}

// The first call seeds the previous tenant with the current one, so an empty first tenant stops
// nothing. Going from "t1" to "" sets STOPPED, except in the gateway main device service; going
// from "" to "" does not.
void DeviceService::check_for_deregistration(const std::string& tenant_id) {
  CloudHandlerState& handlers = handler_state();
  if (!handlers.last_tenant_id) {
    handlers.last_tenant_id = tenant_id;
  }
  if (tenant_id.empty() && !handlers.last_tenant_id->empty() && !is_gateway_main_device_service()) {
    std::lock_guard<std::mutex> lock(state_mutex);
    state = STOPPED;
  }
  handlers.last_tenant_id = tenant_id;
}

// The name is only stored as pending and success is answered. On a parse or id error, the error is
// logged and no response is sent.
void DeviceService::on_device_information_change_request(const nlohmann::json& request) {
  MqttLogger::get()->trace("device information change request received");
  try {
    const DeviceNameChange change = parse_device_information_change(request);
    {
      std::lock_guard<std::mutex> lock(nickname_mutex);
      pending_nickname = change.device_name;
    }
    send_command_response(change.command_id, true);
    MqttLogger::get()->info("device name changed successfully");
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error processing device information change request: {}", e.what());
  }
}

// A refused rate is logged and leaves the previous rate in place. Without a real-time data object,
// a valid rate is ignored.
void DeviceService::on_remote_configuration(const nlohmann::json& configuration) {
  MqttLogger::get()->trace("remote configuration received");
  try {
    const std::int32_t rate = parse_transfer_rate(configuration);
    if (real_time_data) {
      real_time_data->set_transfer_rate(static_cast<double>(rate));
      MqttLogger::get()->info("transfer rate changed to {}s", rate);
    }
  } catch (const std::exception& e) {
    MqttLogger::get()->error("error processing remote configuration: {}", e.what());
  }
}

void DeviceService::send_command_response(const std::string& command_id, bool success) {
  // The command id becomes a topic level here, which is why parsing refuses '/', '+', '#' and NUL
  // in it.
  const std::string topic = "korvalune/cmd/" + get_serial_number() + "/commandResponse/" + command_id + "/resp";
  const nlohmann::json document{
      {"commandId", command_id},
      {"result", success ? "success" : "failure"},
      {"sentAt", utils::to_iso8601_string(
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()))}};
  // check_published logs a refused publication; the result is not used further.
  MqttLogger::check_published(connection.publish(topic, document), topic);
}

}  // namespace kx::gateway
