/*
 * Presents the appliance as a device in the information model. The constructor reads the retained
 * system information. When it gets it, it seeds the selected-device baseline from the retained
 * list and subscribes to the selected, available and general-settings topics, whose callbacks only
 * store payloads under their mutexes. pre_running_task builds the device item and runs one
 * periodic pass before finish_model. Each periodic pass first reconciles the device name with the
 * general settings, then compares the selected list and then the available list through the
 * tracker, which raises events on the device's path.
 */
#include "kx/kxdevgateway/gateway_device_service.hpp"

#include <chrono>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/mqtt_settings.hpp"
#include "kx/gateway/object_guard.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/event_catalog.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::gateway {

namespace im = information_model;

const std::string GATEWAY_SERVICE_NAME = "gateway_device";
const std::string GATEWAY_PRODUCT_NAME = "Solvanta box";

namespace {

const DeviceTimings GATEWAY_TIMINGS{std::chrono::duration<double>(20.0), std::chrono::duration<double>(1.0),
                                    std::chrono::duration<double>(1.0), true};
constexpr double RETAINED_READ_SECONDS = 0.5;
const std::string NO_SYSTEM_INFORMATION = "can not receive system information";

// Objects of this process with subscriptions: the connection removes callbacks by their type, so
// the subscriptions of several objects go only with the last one.
std::mutex subscribed_gateways_mutex;
int subscribed_gateways = 0;

// The retained system information, when its serial number can name the device, its files and its
// topics (an empty one names nothing and passes).
std::optional<messages::system::Info> read_system_information() {
  auto info = messages::receive_retained<messages::system::Info>();
  // Passing the serial through nlohmann::json before dumping it makes the log show it quoted and
  // escaped, whatever characters it holds.
  if (info && !info->get_serial_number().empty() && !is_proper_serial_number(info->get_serial_number())) {
    MqttLogger::get()->error("refused serial number {} in the system information",
                             nlohmann::json(info->get_serial_number()).dump());
    return std::nullopt;
  }
  return info;
}

std::string selected_topic() { return std::string(TOPIC_DEVICES_SELECTED); }
std::string available_topic() { return std::string(TOPIC_DEVICES_AVAILABLE); }

}  // namespace

class GatewayDeviceService::CallbackGuard : public ObjectGuard<GatewayDeviceService> {
 public:
  using ObjectGuard<GatewayDeviceService>::ObjectGuard;
};

void GatewayDeviceService::Subscriber::operator()(const std::string& /*topic*/,
                                                  const nlohmann::json& payload) const {
  // The topic is ignored because each Subscriber carries its own handler; the handler is called on
  // the service through the guard, not through a raw pointer.
  callbacks->call([this, &payload](GatewayDeviceService& service) { (service.*handler)(payload); });
}

NameSyncStep name_sync_step(const std::string& settings_name, const std::string& applied_name,
                            const std::string& model_name) {
  // With settings name S, applied name A and model name M: for S="Lab A", A="", M="Box", S differs
  // from A, so write_model and apply are both set, and the next pass with S=A=M="Lab A" does
  // nothing. If a user then writes M="Lab B", S still equals A, so publish sends "Lab B"; when the
  // settings echo back S="Lab B", apply runs but write_model stays off because M already matches.
  NameSyncStep step;
  if (settings_name != applied_name) {
    step.write_model = settings_name != model_name;
    step.apply = true;
  } else {
    step.publish = model_name != settings_name;
  }
  return step;
}

// Members are initialised before the body runs, so the tracker and the guard exist even when the
// body returns early with the error status and no subscriptions.
GatewayDeviceService::GatewayDeviceService()
    : DeviceService(GATEWAY_SERVICE_NAME, {}, GATEWAY_TIMINGS),
      connection(Connection::get_instance("", system_path(MQTT_CONFIG_PATH))),
      logger(MqttLogger::get()),
      tracker(
          get_device_type_id(),
          [this] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now()); },
          [this](const std::string& key) { logger->warn("malformed device entry '{}'", key); }),
      guard(std::make_shared<CallbackGuard>(this)) {
  const auto info = read_system_information();
  if (!info) {
    logger->error(NO_SYSTEM_INFORMATION);
    update_status(STATUS::error);
    return;
  }
  serial_number = info->get_serial_number();
  software_version = info->get_software_version();
  // On a timeout both selected documents stay null, which counts as no keys. Because the baseline
  // is seeded, devices already selected at start raise no selected events; the available baseline
  // is never seeded, so the first pass raises connected for every available device.
  try {
    previous_selected_devices = connection.get_retained_message(selected_topic(), RETAINED_READ_SECONDS);
    std::lock_guard<std::mutex> lock(selected_devices_mutex);
    selected_devices = previous_selected_devices;
  } catch (const RetainedMessageTimeoutException&) {
  }
  subscribe();
}

void GatewayDeviceService::subscribe() {
  {
    std::lock_guard<std::mutex> lock(subscribed_gateways_mutex);
    ++subscribed_gateways;
  }
  subscribed = true;
  connection.add_subscription(selected_topic(), Subscriber{guard, &GatewayDeviceService::on_selected_devices});
  connection.add_subscription(available_topic(), Subscriber{guard, &GatewayDeviceService::on_available_devices});
  connection.add_subscription(messages::settings::General::get_static_topic(),
                              Subscriber{guard, &GatewayDeviceService::on_general_settings});
}

GatewayDeviceService::~GatewayDeviceService() {
  // The guard is released first: while other objects are still subscribed, the connection keeps
  // this object's callables, and those reach a handler only through the guard.
  guard->release();
  if (!subscribed) {
    return;
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(subscribed_gateways_mutex);
    last = --subscribed_gateways == 0;
  }
  if (last) {
    // Removes the callables of this type only: what other objects subscribed stays.
    const Connection::Callback ours = Subscriber{nullptr, nullptr};
    for (const std::string& topic :
         {selected_topic(), available_topic(), messages::settings::General::get_static_topic()}) {
      connection.remove_subscription(topic, ours);
    }
  }
}

DeviceService::DeviceInfo GatewayDeviceService::get_device_info() {
  DeviceInfo info;
  info.device_class = "gateway";
  info.type = get_device_type_id();
  info.name = GATEWAY_PRODUCT_NAME;
  info.serial_number = serial_number;
  return info;
}

DeviceInformation GatewayDeviceService::get_device_information() {
  std::string serial;
  std::string version;
  std::string name = GATEWAY_PRODUCT_NAME;
  // Both retained messages are read afresh on every call; without them, the serial number and
  // version stay empty and the name stays the product name.
  if (const auto info = read_system_information()) {
    serial = info->get_serial_number();
    version = info->get_software_version();
  } else {
    logger->error(NO_SYSTEM_INFORMATION);
  }
  if (const auto general = messages::receive_retained<messages::settings::General>()) {
    name = general->get_device_name();
  } else {
    logger->error("can not receive general information");
  }
  DeviceInformation information(serial);
  information.set_software_revision(version);
  information.set_device_type(get_device_type_id());
  information.set_software_platform("ltbox");
  information.set_device_name(name);
  information.set_device_model(get_device_model());
  information.set_hardware_revision("1");
  information.set_connected_devices(get_connected_devices());
  return information;
}

void GatewayDeviceService::pre_running_task(im::pattern::System& system, im::event::IEventDAO& events) {
  im::pattern::component::Devices devices = system.get_devices().get_or_create();
  // The model names no item by the empty name: without a serial number there is no device.
  if (!serial_number.empty()) {
    build_device(devices);
  }
  // The first periodic pass runs before finish_model, so name reconciliation and the first list
  // comparison act on the device just built.
  periodic_running_task(system, events);
  finish_model(system, events, persistence_activations(*this), false);
}

void GatewayDeviceService::build_device(im::pattern::component::Devices& devices) {
  im::pattern::component::Device device = devices.put_device(
      im::Name(serial_number), im::pattern::component::Device(GATEWAY_PRODUCT_NAME + " device", serial_number, ""),
      0);
  im::pattern::component::GeneralInformation general = device.get_general_information();
  general.set_model(get_device_model());
  general.set_manufacturer(std::string("Korvalune"));
  general.set_type_id(get_device_type_id());
  general.set_serial_number(serial_number);
  general.set_software_revision(software_version);
  general.set_registration_number(std::string());
  create_empty_contacts(device, DEVICE_CONTACTS);
  // The Name is made writable so it can be changed in the model; synchronise_device_name then
  // publishes such a change to the general settings.
  device.get_name().get_or_create().set_writable(true);
  // device_path is set only here, so without a serial number the tracker gets no context and
  // raises no events, though it still advances its baselines.
  device_path = device->get_absolute_path();
  device.get_event_catalog().get_or_create().set_id_and_version(GATEWAY_PRODUCT_NAME, std::string("0.0.1"));
}

void GatewayDeviceService::synchronise_device_name(im::pattern::System& system) {
  // Without a serial number there is no device item, so there is no Name to read or write.
  if (serial_number.empty()) {
    return;
  }
  std::string settings_name;
  {
    std::lock_guard<std::mutex> lock(device_name_mutex);
    // The name is copied under the lock so the settings callback can replace it while this pass
    // runs.
    settings_name = device_name;
  }
  im::pattern::component::Device device =
      system.get_devices().get_or_create().get_device(im::Name(serial_number));
  // get_or_create() returns the view the optional holds: the optional must outlive it.
  auto optional_name = device.get_name();
  auto& name = optional_name.get_or_create();
  const std::string model_name = name.get();
  const NameSyncStep step = name_sync_step(settings_name, applied_device_name, model_name);
  if (step.write_model) {
    name.get_variable().set_value(im::Value(settings_name), im::CALLBACK_RESTRAIN::ALL, false);
  }
  if (step.apply) {
    applied_device_name = settings_name;
    // A changes only together with the nickname, so S differing from A also means the nickname is
    // out of date.
    update_nickname(settings_name);
  }
  if (step.publish) {
    // The model name is sent as retained general settings; when it comes back through
    // on_general_settings, S becomes M and the apply branch updates A and the nickname.
    const messages::settings::General message(model_name);
    MqttLogger::check_published(connection.publish_retained(message.get_topic(), message.to_json()),
                                message.get_topic());
  }
}

void GatewayDeviceService::periodic_running_task(im::pattern::System& system, im::event::IEventDAO& events) {
  synchronise_device_name(system);
  nlohmann::json latest;
  {
    std::lock_guard<std::mutex> lock(selected_devices_mutex);
    // Each list is copied under its own mutex and compared outside it, so a callback storing a new
    // list waits only for the copy.
    latest = selected_devices;
  }
  // Selected changes are compared before available ones, so within one pass selected and
  // deselected events are added before connected and disconnected events.
  tracker.compare(previous_selected_devices, latest, events, ConnectedDeviceEvent::selected,
                  ConnectedDeviceEvent::deselected, device_path);
  {
    std::lock_guard<std::mutex> lock(available_devices_mutex);
    latest = available_devices;
  }
  tracker.compare(previous_available_devices, latest, events, ConnectedDeviceEvent::connected,
                  ConnectedDeviceEvent::disconnected, device_path);
}

std::vector<std::string> GatewayDeviceService::get_connected_devices() {
  // std::scoped_lock takes both mutexes without deadlock. The handlers release their own mutex
  // before calling here, so no thread holds one list mutex while waiting for the other.
  std::scoped_lock lock(available_devices_mutex, selected_devices_mutex);
  return connected_devices(available_devices, selected_devices);
}

void GatewayDeviceService::update_connected_devices() { set_connected_devices(get_connected_devices()); }

void GatewayDeviceService::on_selected_devices(const nlohmann::json& payload) {
  {
    std::lock_guard<std::mutex> lock(selected_devices_mutex);
    selected_devices = payload;
  }
  update_connected_devices();
}

void GatewayDeviceService::on_available_devices(const nlohmann::json& payload) {
  {
    std::lock_guard<std::mutex> lock(available_devices_mutex);
    available_devices = payload;
  }
  update_connected_devices();
}

void GatewayDeviceService::on_general_settings(const nlohmann::json& payload) {
  // A payload that from_json rejects is ignored, and the last stored name stays in place.
  if (const auto general = messages::settings::General::from_json(payload)) {
    std::lock_guard<std::mutex> lock(device_name_mutex);
    device_name = general->get_device_name();
  }
}

}  // namespace kx::gateway
