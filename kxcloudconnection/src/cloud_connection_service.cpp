/*
 * Keeps the gateway's cloud registration and its list of recent devices in step with the local
 * MQTT bridge. The constructor reads the retained system information, tenant id and registration
 * state, sets the program status, loads the recent devices and then subscribes to the cloud's
 * registration record and to the device list. Both handlers end in reconfigure_bridge, which runs
 * the configurator with the current registration text and the filtered device serials, then
 * publishes a retained connection state of false followed by true. run only announces readiness
 * and blocks on the report thread. registration_mutex guards registered, and devices_mutex guards
 * recent_devices.
 */
#include "kx/kxcloudconnection/cloud_connection_service.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/process.hpp"

namespace kx::gateway {

namespace {

// Seconds the constructor waits for a retained recent-devices list; if none arrives in time, the
// list starts empty.
constexpr double RETAINED_WAIT_SECONDS = 0.5;
constexpr std::size_t DEVICE_SERIAL_LENGTH = 12;

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

// The configurator's own rule for device serial numbers: 12 ASCII capitals or digits. Others
// would be dropped by it anyway, and none of these can read as an option.
bool is_device_serial_number(const std::string& serial) {
  // For example "HB4N8CD2LP6S" passes, while "hb4n8cd2lp6s" or an 11-character serial is left out
  // of the configurator's arguments.
  return serial.size() == DEVICE_SERIAL_LENGTH && std::all_of(serial.begin(), serial.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// Runs argv (looked up on PATH) and waits at most timeout; true for exit status 0.
bool run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  utils::ProcessOptions options(argv);
  options.output = utils::ChildStream::inherit;
  options.timeout = timeout;
  // An exception from run_process becomes false, so reconfigure_bridge always goes on to pulse the
  // connection state.
  try {
    return utils::run_process(std::move(options)).succeeded();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

CloudConnectionService::CloudConnectionService(std::shared_ptr<utils::Clock> time_source,
                                               std::chrono::milliseconds grant_wait)
    : clock(time_source ? std::move(time_source) : utils::Clock::real()), reporter(grant_wait) {
  auto logger = MqttLogger::get();
  const auto info = messages::fetch_retained<messages::system::Info>();
  // The serial becomes part of a subscription topic, so a missing or rejected one stops
  // construction before any subscription is made.
  if (!info || !is_safe_serial_number(info->get_serial_number())) {
    throw InitializationException("can not process system information");
  }
  serial_number = info->get_serial_number();
  logger->debug("serial number: {}", serial_number);

  if (const auto tenant = messages::fetch_retained<messages::cloud::TenantId>()) {
    tenant_id = tenant->get_tenant_id();
  }
  const auto state = messages::fetch_retained<messages::cloud::RegistrationState>();
  // Ready needs both a registered record and a known tenant id; a registered record with an empty
  // tenant id still counts as not associated.
  update_status(state && state->is_registered() && !tenant_id.empty() ? STATUS::ready : STATUS::cloud_not_associated);

  auto& mqtt = connection();
  if (const auto recent = mqtt.get_retained_message_option(std::string(TOPIC_DEVICES_RECENT), RETAINED_WAIT_SECONDS)) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    for (const auto& element : *recent) {
      // get<std::string> throws on a non-string entry, and nothing here catches it, so such a
      // retained list fails construction; main then sets the error status.
      recent_devices.push_back(element.get<std::string>());
    }
  }
  // Subscriptions come last so that their handlers can only run once serial_number, tenant_id and
  // the device list are set.
  mqtt.add_subscription("korvalune/registration/" + serial_number + "/registrationState",
                        [this](const std::string& topic, const nlohmann::json& payload) {
                          on_registration_state(topic, payload);
                        });
  mqtt.add_subscription(std::string(TOPIC_DEVICES_RECENT), [this](const std::string& topic, const nlohmann::json& payload) {
    on_recent_devices(topic, payload);
  });
}

void CloudConnectionService::run() {
  auto& status = ProgramStatus::get_instance();
  status.notify_readiness();
  // Readiness is announced before the report thread starts; join blocks as long as reporter.run
  // runs, so run returns only when that loop ends.
  std::thread reporter_thread(MqttLogger::log_unhandled_exceptions("log_generator", [this] { reporter.run(); }, true));
  reporter_thread.join();
}

std::string CloudConnectionService::registration_state_text() {
  std::lock_guard<std::mutex> lock(registration_mutex);
  return registered ? "registered" : "unregistered";
}

// The payload needs the string members state and tenantId, or the whole update is dropped with an
// error. For example, {"state":"registered","tenantId":"t1"} arriving with tenant "t1" already
// known and not yet registered causes one reconfiguration and one retained publish.
void CloudConnectionService::on_registration_state(const std::string&, const nlohmann::json& payload) {
  auto logger = MqttLogger::get();
  try {
    const std::string state = payload.at("state").get<std::string>();
    const std::string tenant = payload.at("tenantId").get<std::string>();
    logger->debug("registration state: {}, tenant id: {}", state, tenant);
    const bool now_registered = state == "registered";
    bool changed = false;
    auto& mqtt = connection();
    if (tenant != tenant_id) {
      tenant_id = tenant;
      MqttLogger::check_published(mqtt.publish_retained(messages::cloud::TenantId::get_static_topic(),
                                                        messages::cloud::TenantId(tenant).to_json()),
                                  messages::cloud::TenantId::get_static_topic());
      logger->trace("tenant_id updated: {}", tenant);
      changed = true;
    }
    bool was_registered = false;
    {
      std::lock_guard<std::mutex> lock(registration_mutex);
      was_registered = registered;
    }
    // The lock is released before reconfigure_bridge because configurator_arguments calls
    // registration_state_text, which takes the same non-recursive mutex.
    if (!was_registered && now_registered) {
      update_status(STATUS::ready);
      {
        std::lock_guard<std::mutex> lock(registration_mutex);
        registered = true;
      }
      reconfigure_bridge();
      changed = true;
    }
    {
      // registered is read again because the first branch may have just set it; the two branches
      // exclude each other, since they need opposite values of now_registered.
      std::lock_guard<std::mutex> lock(registration_mutex);
      was_registered = registered;
    }
    if (!now_registered && was_registered) {
      update_status(STATUS::cloud_not_associated);
      {
        std::lock_guard<std::mutex> lock(registration_mutex);
        registered = false;
      }
      reconfigure_bridge();
      changed = true;
    }
    // The registration state is republished only when the tenant or the registration actually
    // changed.
    if (changed) {
      MqttLogger::check_published(mqtt.publish_retained(messages::cloud::RegistrationState::get_static_topic(),
                                                        messages::cloud::RegistrationState(now_registered).to_json()),
                                  messages::cloud::RegistrationState::get_static_topic());
      logger->trace("registration state updated: {}", registration_state_text());
    }
  } catch (const std::exception&) {
    logger->error("can not process registration information");
  }
}

void CloudConnectionService::on_recent_devices(const std::string&, const nlohmann::json& payload) {
  auto logger = MqttLogger::get();
  try {
    std::lock_guard<std::mutex> lock(devices_mutex);
    // The old list is cleared first, so a payload that fails part way leaves only the entries read
    // before the failure, and the bridge is then not reconfigured.
    recent_devices.clear();
    // A plain string is taken as a one-element list; any other payload is iterated.
    if (payload.is_string()) {
      recent_devices.push_back(payload.get<std::string>());
      logger->debug("adding recent device {}", recent_devices.back());
    } else {
      for (const auto& element : payload) {
        recent_devices.push_back(element.get<std::string>());
        logger->debug("adding recent device {}", recent_devices.back());
      }
    }
  } catch (const std::exception&) {
    logger->error("can not process registration information");
    return;
  }
  // Called only after devices_mutex is released, since configurator_arguments takes it again.
  reconfigure_bridge();
}

std::vector<std::string> CloudConnectionService::configurator_arguments() {
  // For example, registered with recent devices "HB4N8CD2LP6S" and "bad" gives:
  // kxbridgeconfigurator --restart-bridge --registration-state registered --connected-devices
  // HB4N8CD2LP6S. The registration text is fetched before devices_mutex is taken.
  std::vector<std::string> argv = {"kxbridgeconfigurator", "--restart-bridge", "--registration-state",
                                   registration_state_text()};
  std::lock_guard<std::mutex> lock(devices_mutex);
  std::vector<std::string> devices;
  std::copy_if(recent_devices.begin(), recent_devices.end(), std::back_inserter(devices), is_device_serial_number);
  // Without any valid serial, the --connected-devices option is left out entirely.
  if (!devices.empty()) {
    argv.emplace_back("--connected-devices");
    argv.insert(argv.end(), devices.begin(), devices.end());
  }
  return argv;
}

void CloudConnectionService::reconfigure_bridge() {
  auto logger = MqttLogger::get();
  if (run_and_wait(configurator_arguments(), CONFIGURATOR_TIMEOUT)) {
    logger->trace("reconfiguration of mosquitto bridge successful");
  } else {
    logger->trace("reconfiguration of mosquitto bridge failed");
  }
  // Whatever the configurator's outcome, the retained connection state is set to false after
  // PULSE_DELAY and back to true after PULSE_LENGTH, so subscribers see a change.
  clock->sleep_for(PULSE_DELAY);
  auto& mqtt = connection();
  const std::string topic = messages::cloud::ConnectionState::get_static_topic();
  MqttLogger::check_published(mqtt.publish_retained(topic, messages::cloud::ConnectionState(false).to_json()), topic);
  clock->sleep_for(PULSE_LENGTH);
  MqttLogger::check_published(mqtt.publish_retained(topic, messages::cloud::ConnectionState(true).to_json()), topic);
}

}  // namespace kx::gateway
