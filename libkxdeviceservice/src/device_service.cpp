/*
 * Runs one device's service process over MQTT, through the states INITIALISING, IDLE, RUNNING and
 * STOPPED. It publishes retained process records: a confirmation, metadata and a heartbeat.
 * Process commands set the state, the ports and a pending nickname; run() only reads those values
 * back. run() calls init and loops the idle task until a command changes the state. In RUNNING it
 * builds the information model, starts the OPC and JSON servers, announces them, and loops the
 * running task and the publishing until the state leaves RUNNING. Connection callbacks reach the
 * object only through the shared CallbackGuard. Each value shared with those callbacks has its own
 * mutex.
 */
#include "kx/gateway/device_service.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "callback_guard.hpp"
#include "cloud_handlers.hpp"
#include "kx/gateway/connection.hpp"
#include "kx/gateway/device_command.hpp"
#include "kx/gateway/device_events.hpp"
#include "kx/gateway/device_model.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/incarnation.hpp"
#include "kx/gateway/messages/cloud/connection_state.hpp"
#include "kx/gateway/messages/cloud/registration_state.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/mqtt_event_dao.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/network_information.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/gateway/zeroconf.hpp"
#include "kx/information_model/event/definition/type_id.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/information_model/json/server.hpp"
#include "kx/information_model/opc/server.hpp"
#include "kx/information_model/pattern/component/contacts.hpp"
#include "kx/information_model/pattern/component/general_information.hpp"
#include "kx/information_model/pattern/services.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/structure/information_model.hpp"

namespace kx::gateway {

namespace im = information_model;

namespace {

// Passed through system_path; init appends the serial number to get each device's persistence
// directory.
const std::string DATA_DIRECTORY = "/data/devices";

// Objects alive in this process: the connection removes callbacks by their type, so the
// subscriptions of several objects are removed only with the last one.
std::mutex live_services_mutex;
// Incremented in every constructor and decremented in every destructor; the destructor that brings
// it to zero removes the shared subscriptions.
int live_services = 0;

// What the write-request handler works on while the model exists.
struct WriteTarget {
  std::mutex mutex;
  // Null once the running state has ended; the handler then drops requests.
  im::pattern::System* system = nullptr;
};

// Removes the write-request handler and empties its target when the running state ends, also by
// an exception; declared after the model, so it goes first.
class WriteSubscription {
 public:
  WriteSubscription(Connection& connection, std::shared_ptr<WriteTarget> target)
      : connection(connection), target(std::move(target)) {}
  // The target is emptied under its mutex before the subscription goes, so a request arriving in
  // between finds null and returns.
  ~WriteSubscription() {
    {
      std::lock_guard<std::mutex> lock(target->mutex);
      target->system = nullptr;
    }
    connection.remove_subscription(std::string(TOPIC_CLOUD_WRITE_UVO_VARIABLES));
  }
  WriteSubscription(const WriteSubscription&) = delete;
  WriteSubscription& operator=(const WriteSubscription&) = delete;

 private:
  Connection& connection;
  std::shared_ptr<WriteTarget> target;
};

// Keeps the heartbeat's interval while a pass of run() waits on a slow device: run() beats through
// beat() after each pass; when the last beat is half an interval old, this object's thread beats
// for it. It does so for at most KEPT_INTERVALS intervals after run()'s own last beat, so that a
// pass that hangs still stops the heartbeat and the watchdog notices it.
class HeartbeatKeeper {
 public:
  // With a 10 s interval, the keeper checks every 5 s and beats for run() until 30 s after run()'s
  // own last beat.
  static constexpr int KEPT_INTERVALS = 3;

  HeartbeatKeeper(const DeviceService& service, utils::Clock& clock, std::chrono::duration<double> interval)
      : service(service),
        clock(clock),
        half_interval(std::chrono::duration_cast<std::chrono::nanoseconds>(interval / 2)),
        limit(std::chrono::duration_cast<std::chrono::nanoseconds>(interval * KEPT_INTERVALS)) {
    // The thread starts in the body, after every member is initialised, so keep() never sees
    // half-built state.
    thread = std::thread(MqttLogger::log_unhandled_exceptions("heartbeat", [this] { keep(); }, true));
  }
  ~HeartbeatKeeper() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // stopping is set under the mutex, and the wait predicate reads it, so the notify cannot be
      // missed.
      stopping = true;
    }
    wake.notify_all();
    thread.join();
  }
  HeartbeatKeeper(const HeartbeatKeeper&) = delete;
  HeartbeatKeeper& operator=(const HeartbeatKeeper&) = delete;

  // run()'s own beat, at the end of a pass.
  void beat() {
    std::lock_guard<std::mutex> lock(mutex);
    service.heartbeat();
    // Both timestamps move and withheld is cleared, so a withheld heartbeat resumes at run()'s
    // next beat.
    last_beat = own_beat = clock.steady_now();
    withheld = false;
  }
  // The end of device work that run() does not follow with a beat of its own: the next stretch
  // is kept for as long again.
  void passed() {
    std::lock_guard<std::mutex> lock(mutex);
    // Before run()'s first beat there is nothing to extend. After it, only the limit's starting
    // point moves; no heartbeat is sent.
    if (own_beat) {
      own_beat = clock.steady_now();
      withheld = false;
    }
  }

 private:
  void keep() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      // Nothing to keep before run()'s first beat, nor once withheld until run() beats again.
      const auto due = own_beat && !withheld ? *last_beat + half_interval : clock.steady_now() + half_interval;
      if (clock.wait_until(lock, wake, due, [this] { return stopping; })) {
        break;
      }
      // An early wake-up, or a beat by run() that moved last_beat, means it is not yet due.
      if (!own_beat || clock.steady_now() < *last_beat + half_interval) {
        continue;
      }
      const auto since_own = clock.steady_now() - *own_beat;
      // Example with a 10 s interval and run()'s own beat at 0 s: the keeper beats at 5, 10, 15,
      // 20, 25 and 30 s. At 35 s since_own is over the 30 s limit, so it withholds and warns once.
      if (since_own <= limit) {
        service.heartbeat();
        last_beat = clock.steady_now();
      } else if (!withheld) {
        withheld = true;
        MqttLogger::get()->warn("a pass has run for {:.0f} s: heartbeat withheld",
                                std::chrono::duration<double>(since_own).count());
      }
    }
  }

  const DeviceService& service;
  utils::Clock& clock;
  const std::chrono::nanoseconds half_interval;
  const std::chrono::nanoseconds limit;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool withheld = false;
  // The last beat of either thread, and run()'s own last beat.
  std::optional<utils::Clock::SteadyTime> last_beat;
  std::optional<utils::Clock::SteadyTime> own_beat;
  std::thread thread;
};

}  // namespace

DeviceService::DeviceService(std::string name, const std::vector<std::string>& resource,
                             std::chrono::duration<double> heartbeat, std::chrono::duration<double> idle,
                             std::chrono::duration<double> running, bool with_events)
    : DeviceService(std::move(name), resource, DeviceTimings{heartbeat, idle, running, with_events}) {}

// A null time_source falls back to the real clock; the guard is built around this object.
DeviceService::DeviceService(std::string name, const std::vector<std::string>& resource, const DeviceTimings& timings,
                             std::shared_ptr<utils::Clock> time_source)
    : connection(Connection::get_instance(name, system_path(MQTT_CONFIG_PATH))),
      process_topic(std::string(TOPIC_PROC) + "/" + std::to_string(::getpid())),
      service_name(std::move(name)),
      device_metadata(nlohmann::json::object()),
      heartbeat_interval(timings.heartbeat_interval),
      idle_period(timings.idle_period),
      running_period(timings.running_period),
      events_enabled(timings.events_enabled),
      clock(time_source ? std::move(time_source) : utils::Clock::real()),
      guard(std::make_shared<CallbackGuard>(this)) {
  {
    std::lock_guard<std::mutex> lock(live_services_mutex);
    // Counted before any subscription is added, so the destructor's count always covers this
    // object's subscriptions.
    ++live_services;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    device_metadata["resource"] = resource;
  }
  const std::shared_ptr<CallbackGuard> callbacks = guard;
  // The handler captures a copy of the guard rather than this, and reaches the service only
  // through guard->call.
  connection.add_subscription(process_topic + std::string(SUFFIX_PROC_CMD),
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call([&payload](DeviceService& service) { service.on_device_cmd(payload); });
                              });
  // The retained connection state seeds cloud_connected, so on_connection_state reacts only to
  // real changes.
  if (const auto state_message = messages::receive_retained<messages::cloud::ConnectionState>()) {
    cloud_connected = state_message->is_connected();
  }
}

DeviceService::~DeviceService() {
  // The guard is released before subscriptions are removed and the records are cleared.
  guard->release();
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(live_services_mutex);
    last = --live_services == 0;
  }
  if (last) {
    connection.remove_subscription(process_topic + std::string(SUFFIX_PROC_CMD));
    connection.remove_subscription(messages::cloud::ConnectionState::get_static_topic());
    connection.remove_subscription(messages::cloud::RegistrationState::get_static_topic());
    connection.remove_subscription(messages::cloud::TenantId::get_static_topic());
    // An empty subscribed_serial means run() never subscribed the per-serial topics.
    if (!subscribed_serial.empty()) {
      connection.remove_subscription("korvalune/cmd/" + subscribed_serial + "/deviceInformation/req");
      connection.remove_subscription("korvalune/config/" + subscribed_serial);
      connection.remove_subscription("korvalune/registration/" + subscribed_serial + "/registrationState");
    }
    forget_cloud_handlers();
  }
  // The data record, the heartbeat record and then the process topic itself are each published
  // retained with no payload.
  for (const std::string& topic :
       {process_topic + std::string(SUFFIX_PROC_DATA), process_topic + std::string(SUFFIX_PROC_HEARTBEAT), process_topic}) {
    MqttLogger::check_published(connection.publish_retained(topic), topic);
  }
  // The process usually ends right after this object: the records must reach the broker first.
  connection.flush();
}

// Rejects "." and "..", and any serial containing '/', '+', '#', a byte below 0x20 or 0x7F. The
// serial becomes both a topic level in run() and a directory name in init, so "A/1" throws. An
// empty serial passes here. The error message dumps the serial as JSON, so control bytes show
// escaped.
void DeviceService::check_serial_number(const std::string& serial_number) {
  bool valid = serial_number != "." && serial_number != "..";
  for (const char c : serial_number) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '+' || c == '#' || byte < 0x20 || byte == 0x7F) {
      valid = false;
    }
  }
  if (!valid) {
    throw std::invalid_argument("invalid serial number " + nlohmann::json(serial_number).dump());
  }
}

// The serial is checked before it is used in a path. serial_number is stored before
// load_persisted_nickname needs it. The confirmation goes out before the device information is
// built.
void DeviceService::init(const DeviceInfo& info) {
  check_serial_number(info.serial_number);
  persistence_directory = std::filesystem::path(system_path(DATA_DIRECTORY)) / info.serial_number;
  {
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    device_metadata["class"] = info.device_class;
    device_metadata["type"] = info.type;
    device_metadata["name"] = info.name;
    device_metadata["serial_number"] = info.serial_number;
    // An empty nickname counts as none, so the persisted one is loaded instead.
    if (info.nickname && !info.nickname->empty()) {
      device_metadata["nickname"] = *info.nickname;
    } else {
      load_persisted_nickname();
    }
    device_metadata["manufacturer"] =
        info.manufacturer && !info.manufacturer->empty() ? *info.manufacturer : std::string("Korvalune");
  }
  MqttLogger::check_published(connection.publish_retained(process_topic, nlohmann::json{{"confirmed", true}}),
                              process_topic);
  DeviceInformation information = get_device_information();
  {
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    information.set_device_name(device_metadata.at("nickname").get<std::string>());
  }
  const auto created = std::make_shared<DeviceInformation>(information);
  {
    std::lock_guard<std::mutex> lock(device_information_mutex);
    // Connected devices reported before the device information existed were kept by
    // set_connected_devices. They are handed over under the same mutex, so none is lost between
    // the two.
    if (pending_connected_devices) {
      created->set_connected_devices(*pending_connected_devices);
      pending_connected_devices.reset();
    }
    device_information = created;
  }
  // While the state is still INITIALISING, this only records the state and publishes nothing.
  publish_metadata();
}

std::shared_ptr<DeviceInformation> DeviceService::current_device_information() const {
  std::lock_guard<std::mutex> lock(device_information_mutex);
  // Returns a shared copy, so the caller's object stays valid even if the member is replaced.
  return device_information;
}

bool DeviceService::is_running() const {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state == RUNNING;
}

bool DeviceService::is_registered() const {
  const auto information = current_device_information();
  return information && information->is_registered();
}

bool DeviceService::is_force_publish() const {
  std::lock_guard<std::mutex> lock(force_publish_mutex);
  return force_publish;
}

void DeviceService::set_force_publish() {
  std::lock_guard<std::mutex> lock(force_publish_mutex);
  force_publish = true;
}

void DeviceService::reset_force_publish() {
  std::lock_guard<std::mutex> lock(force_publish_mutex);
  force_publish = false;
}

void DeviceService::set_gateway_main_device_registered(bool registered) {
  std::lock_guard<std::mutex> lock(registration_mutex);
  gateway_main_device_registered = registered;
}

bool DeviceService::is_gateway_main_device_registered() const {
  std::lock_guard<std::mutex> lock(registration_mutex);
  return gateway_main_device_registered;
}

// Sending to the cloud depends only on the gateway main device's registration flag.
bool DeviceService::is_allowed_to_send_to_cloud() const { return is_gateway_main_device_registered(); }

// An atomic flag; run()'s loop raises the CONNECTED event and clears it.
void DeviceService::send_connected_event() { connected_event_pending.store(true); }

std::string DeviceService::get_serial_number() const {
  const auto information = current_device_information();
  if (!information) {
    MqttLogger::get()->error("device information unset! Cannot get serial number.");
    return "";
  }
  return information->get_serial_number();
}

std::string DeviceService::obtain_incarnation_id() const {
  return kx::gateway::obtain_incarnation_id(persistence_directory / "uuid");
}

// The class is cached after the first successful read. When "class" is missing, at throws, false
// is returned and nothing is cached, so later calls try again.
bool DeviceService::is_gateway_main_device_service() const {
  std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
  if (gateway_class) {
    return *gateway_class;
  }
  try {
    gateway_class = device_metadata.at("class").get<std::string>() == "gateway";
    return *gateway_class;
  } catch (const std::exception& e) {
    MqttLogger::get()->debug(std::string("device_metadata access error: ") + e.what());
    return false;
  }
}

void DeviceService::heartbeat() const {
  // The interval is sent as whole milliseconds (2.5 s gives 2500), and last_seen is steady-clock
  // milliseconds, not wall time.
  const auto interval = static_cast<std::int64_t>(heartbeat_interval.count() * 1000.0);
  const auto last_seen =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now().time_since_epoch()).count();
  const std::string topic = process_topic + std::string(SUFFIX_PROC_HEARTBEAT);
  MqttLogger::check_published(
      connection.publish_retained(topic, nlohmann::json{{"interval", interval}, {"last_seen", last_seen}}), topic);
}

// The state is copied under state_mutex first so the switch works on one value. The ports go into
// the record only in RUNNING.
void DeviceService::publish_metadata() {
  std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
  State current;
  {
    std::lock_guard<std::mutex> state_lock(state_mutex);
    current = state;
  }
  switch (current) {
    case INITIALISING:
      device_metadata["state"] = "initialising";
      return;
    case IDLE:
      device_metadata["state"] = "idle";
      break;
    case RUNNING:
      device_metadata["state"] = "running";
      device_metadata["opc_port"] = static_cast<unsigned>(opc_port);
      device_metadata["rest_port"] = static_cast<unsigned>(rest_port);
      break;
    case STOPPED:
      device_metadata["state"] = "stopped";
      break;
  }
  // The whole record is compared with the last copy the broker accepted, so an unchanged record is
  // not sent again.
  if (device_metadata == last_published_metadata) {
    return;
  }
  const std::string topic = process_topic + std::string(SUFFIX_PROC_DATA);
  // Refused: not taken as published, so the next pass sends it again.
  if (MqttLogger::check_published(connection.publish_retained(topic, device_metadata), topic)) {
    last_published_metadata = device_metadata;
  }
}

// Only stores the command's effect under the matching mutex; run() acts on it. The nickname waits
// for the running loop. A command that does not parse is logged at debug level and otherwise
// ignored.
void DeviceService::on_device_cmd(const nlohmann::json& payload) {
  try {
    const DeviceCommand command = parse_device_command(payload);
    switch (command.verb) {
      case DeviceCommand::Verb::START: {
        std::lock_guard<std::mutex> lock(state_mutex);
        opc_port = command.opc_port;
        rest_port = command.rest_port;
        state = RUNNING;
        break;
      }
      case DeviceCommand::Verb::SHUTDOWN: {
        std::lock_guard<std::mutex> lock(state_mutex);
        state = STOPPED;
        break;
      }
      case DeviceCommand::Verb::SET_NICKNAME: {
        std::lock_guard<std::mutex> lock(nickname_mutex);
        pending_nickname = command.nickname;
        break;
      }
      case DeviceCommand::Verb::OTHER:
        break;
    }
  } catch (const std::exception& e) {
    MqttLogger::get()->debug("invalid device command received: {}", e.what());
  }
}

void DeviceService::on_connection_state(const nlohmann::json& payload) {
  const auto message = messages::cloud::ConnectionState::from_json(payload);
  // A message that does not parse, or that repeats the known state, is ignored. A disconnect only
  // updates the flag; a reconnect also asks for a CONNECTED event and a forced full publish.
  if (!message || message->is_connected() == cloud_connected) {
    return;
  }
  cloud_connected = message->is_connected();
  if (cloud_connected) {
    MqttLogger::get()->debug("Cloud connection reestablished. Resending all data on next publish.");
    send_connected_event();
    set_force_publish();
  }
}

void DeviceService::publish_device_information(bool force) const {
  if (!is_running()) {
    MqttLogger::get()->trace("publish_device_information: early return: device not running");
    return;
  }
  const auto information = current_device_information();
  // The gateway main device service publishes even while the cloud flag is unset.
  if ((is_allowed_to_send_to_cloud() || is_gateway_main_device_service()) && information) {
    information->publish(force);
  }
}

void DeviceService::set_connected_devices(const std::vector<std::string>& devices) {
  std::shared_ptr<DeviceInformation> information;
  {
    std::lock_guard<std::mutex> lock(device_information_mutex);
    // Before init there is no device information, so the list waits in pending_connected_devices.
    if (!device_information) {
      pending_connected_devices = devices;
      return;
    }
    information = device_information;
  }
  information->set_connected_devices(devices);
  // Not forced, and publish_device_information returns early unless the service is running.
  publish_device_information(false);
}

void DeviceService::update_nickname(const std::string& nickname) {
  {
    // The metadata lock is released before publishing; publish_metadata takes it again itself.
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    device_metadata["nickname"] = nickname;
  }
  if (const auto information = current_device_information()) {
    information->set_device_name(nickname);
    publish_device_information(false);
  }
  publish_metadata();
}

void DeviceService::sleep_for(std::chrono::duration<double> period) {
  // The wait goes through the clock, so an injected clock controls it.
  clock->sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(period));
}

// Runs under the tree lock and finds the device item named by the serial. Any failure, such as a
// model without devices or a missing device, is logged rather than thrown, so the caller's loop or
// shutdown goes on.
void DeviceService::raise_device_event(im::pattern::System& system, im::event::IEventDAO& store, int type) {
  try {
    const std::lock_guard<im::pattern::System> tree_lock(system);
    auto devices = system.get_devices();
    if (!devices.has_value()) {
      throw std::runtime_error("the model has no devices");
    }
    im::pattern::component::Device device = (*devices).get_device(im::Name(get_serial_number()));
    store.add_event(DeviceEvents::create_event(current_device_information(), static_cast<DeviceEvents::EventType>(type),
                                               device->get_absolute_path()));
  } catch (const std::exception& e) {
    MqttLogger::get()->error("could not raise device event: {}", e.what());
  }
}

void DeviceService::run() {
  // init must come first: get_serial_number reads the device information that init creates.
  init(get_device_info());
  const std::string serial = get_serial_number();
  real_time_data.emplace(serial, clock);
  pre_idle_task();
  {
    // A command that came before this point is kept.
    std::lock_guard<std::mutex> lock(state_mutex);
    // A START or SHUTDOWN that arrived during init or pre_idle_task has already changed the state
    // and must not be overwritten.
    if (state == INITIALISING) {
      state = IDLE;
    }
  }
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    const bool idle = state == IDLE;
    // Unlocked before publish_metadata, which takes the same non-recursive state_mutex itself.
    lock.unlock();
    if (idle) {
      publish_metadata();
    }
  }
  const std::shared_ptr<CallbackGuard> callbacks = guard;
  connection.add_subscription(messages::cloud::ConnectionState::get_static_topic(),
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call(
                                    [&payload](DeviceService& service) { service.on_connection_state(payload); });
                              });
  connection.add_subscription(messages::cloud::RegistrationState::get_static_topic(),
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call([&payload](DeviceService& service) {
                                  if (const auto message = messages::cloud::RegistrationState::from_json(payload)) {
                                    service.update_gateway_main_device_registration_state(message->is_registered());
                                  }
                                });
                              });
  connection.add_subscription(messages::cloud::TenantId::get_static_topic(),
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call([&payload](DeviceService& service) { service.on_tenant(payload); });
                              });
  // Recorded before subscribing, so the destructor knows which per-serial topics to remove.
  subscribed_serial = serial;
  connection.add_subscription("korvalune/cmd/" + serial + "/deviceInformation/req",
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call([&payload](DeviceService& service) {
                                  service.on_device_information_change_request(payload);
                                });
                              });
  connection.add_subscription("korvalune/config/" + serial,
                              [callbacks](const std::string&, const nlohmann::json& payload) {
                                callbacks->call(
                                    [&payload](DeviceService& service) { service.on_remote_configuration(payload); });
                              });
  MqttLogger::get()->debug("{} -> State::IDLE", service_name);

  const auto current_state = [this] {
    std::lock_guard<std::mutex> lock(state_mutex);
    return state;
  };
  // From the first beat until the loops end.
  std::optional<HeartbeatKeeper> keeper(std::in_place, *this, *clock, heartbeat_interval);
  while (current_state() == IDLE) {
    periodic_idle_task();
    keeper->beat();
    sleep_for(idle_period);
  }
  // Any state other than RUNNING after the idle loop, such as STOPPED, shuts down without building
  // a model.
  if (current_state() != RUNNING) {
    keeper.reset();
    MqttLogger::get()->debug("{} -> State::STOPPED", service_name);
    shutdown();
    return;
  }

  // RUNNING entry.
  try {
    // A failure is only logged; run() continues without the directory.
    std::filesystem::create_directories(persistence_directory);
  } catch (const std::filesystem::filesystem_error& e) {
    MqttLogger::get()->error("Error initializing persistence: {}", e.what());
  }
  std::shared_ptr<im::event::IEventDAO> store;
  if (events_enabled) {
    store = std::make_shared<MqttEventDAO>((persistence_directory / "events.sqlite").string(), 10u,
                                           std::chrono::seconds(60), 10000u, current_device_information());
  } else {
    store = std::make_shared<im::event::EventDAODummy>();
  }
  std::shared_ptr<im::InformationModel> model;
  {
    // The temporary System lives only in this block, after its domain is handed to the model. Its
    // id joins the product type id and the serial with "/". The model gets the event store only
    // when events are enabled.
    im::pattern::System fresh(get_product_type_id() + "/" + serial, obtain_incarnation_id(), serial, "");
    model = std::make_shared<im::InformationModel>(fresh.get_domain(), events_enabled ? store : nullptr);
  }
  im::pattern::System system(model->get_information_tree());
  {
    // The log-started event is stamped with the clock's system time. Then pre_running_task and one
    // running pass fill the model before any server starts.
    const std::lock_guard<im::pattern::System> tree_lock(system);
    im::event::Event started = im::event::definition::create_event_log_started_event(system);
    started.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->system_now());
    store->add_event(started);
    pre_running_task(system, *store);
    periodic_running_task(system, *store);
  }
  // That first pass is not followed by a beat, so the keeper's limit restarts here.
  keeper->passed();
  std::string resource_text;
  {
    std::lock_guard<std::recursive_mutex> lock(metadata_mutex);
    std::vector<std::string> parts;
    for (const auto& part : device_metadata.at("resource")) {
      parts.push_back(part.get<std::string>());
    }
    resource_text = utils::join(parts, ":");
  }
  std::uint16_t opc_requested;
  std::uint16_t rest_requested;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // The ports come from the START command; the network subtree advertises these requested ports,
    // while Zeroconf gets the ports the servers bound.
    opc_requested = opc_port;
    rest_requested = rest_port;
  }
  auto opc_server = std::make_unique<im::opc::Server>(opc_host, opc_requested, model);
  const std::uint16_t opc_bound = opc_server->start();
  MqttLogger::get()->debug("starting opc for {} {} at {}", service_name, resource_text, opc_bound);
  auto json_server = std::make_unique<im::json::Server>(rest_host, rest_requested, "", "", model);
  const std::uint16_t rest_bound = json_server->start();
  MqttLogger::get()->debug("starting json rest for {} {} at {}", service_name, resource_text, rest_bound);
  {
    const std::lock_guard<im::pattern::System> tree_lock(system);
    setup_network_subtree(system);
  }
  // Write requests are taken from before the running record goes out, so that one sent on seeing
  // it is not lost. The handler reaches the model through this target; it is emptied before the
  // model goes, so no request runs on a destroyed model.
  auto write_target = std::make_shared<WriteTarget>();
  write_target->system = &system;
  const WriteSubscription write_subscription(connection, write_target);
  // process_uvo_write_request runs while write_target->mutex is held, so clearing the target waits
  // for a request already in progress.
  connection.add_subscription(std::string(TOPIC_CLOUD_WRITE_UVO_VARIABLES),
                              [callbacks, write_target](const std::string&, const nlohmann::json& payload) {
                                std::lock_guard<std::mutex> lock(write_target->mutex);
                                if (write_target->system == nullptr) {
                                  return;
                                }
                                callbacks->call([&payload, &write_target](DeviceService& service) {
                                  service.process_uvo_write_request(*write_target->system, payload);
                                });
                              });
  // The state is now RUNNING, so this record carries the ports.
  publish_metadata();
  const std::string instance = "kxDevice (" + serial + ")";
  Zeroconf::getInstance()->createService(
      {ZeroconfService{instance, opc_bound, {}, "_ai-opcxml._tcp"}, ZeroconfService{instance, rest_bound, {}, "_ai-json._tcp"}});
  MqttLogger::get()->debug("{} -> State::RUNNING", service_name);
  // The CONNECTED event is raised in the first pass of the loop.
  send_connected_event();

  std::exception_ptr failure;
  try {
    while (current_state() == RUNNING) {
      {
        const std::lock_guard<im::pattern::System> tree_lock(system);
        std::optional<std::string> nickname;
        {
          std::lock_guard<std::mutex> nickname_lock(nickname_mutex);
          // The swap takes the pending nickname and leaves it empty, so each nickname command is
          // applied once.
          nickname.swap(pending_nickname);
        }
        if (nickname) {
          set_nickname_in_uvo(system, *nickname);
        }
        periodic_running_task(system, *store);
      }
      // Only device services other than the gateway main device post a status update each pass.
      if (!is_gateway_main_device_service()) {
        update_status(STATUS::device_updated);
      }
      // The force flag is read once so both publishes use the same value, and cleared after both.
      const bool force = is_force_publish();
      publish_device_information(force);
      if (real_time_data && is_allowed_to_send_to_cloud()) {
        real_time_data->publish(force);
      }
      if (connected_event_pending.exchange(false)) {
        raise_device_event(system, *store, static_cast<int>(DeviceEvents::EventType::CONNECTED));
      }
      reset_force_publish();
      keeper->beat();
      sleep_for(running_period);
    }
  } catch (...) {
    // The exception is kept so the keeper stops, DISCONNECTED is raised and shutdown runs before
    // it is rethrown.
    failure = std::current_exception();
  }
  keeper.reset();
  raise_device_event(system, *store, static_cast<int>(DeviceEvents::EventType::DISCONNECTED));
  MqttLogger::get()->debug("{} -> State::STOPPED", service_name);
  shutdown();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// Collects every IPv4 address except those on "lo" and pairs each with the requested ports: an
// address A with OPC port 4840 gives "A:4840". The TLS services always get an empty list. A
// service counts as enabled only when it has URLs, so with no addresses all four are disabled.
void DeviceService::setup_network_subtree(im::pattern::System& system) const {
  std::vector<std::string> addresses;
  for (const auto& [interface, entries] : NetworkInformation::get_addresses(Protocols::IPv4)) {
    if (interface == "lo") {
      continue;
    }
    for (const auto& entry : entries) {
      addresses.push_back(entry.first);
    }
  }
  std::uint16_t opc;
  std::uint16_t rest;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    opc = opc_port;
    rest = rest_port;
  }
  std::vector<std::string> opc_urls;
  std::vector<std::string> json_urls;
  for (const auto& address : addresses) {
    opc_urls.push_back(address + ":" + std::to_string(opc));
    json_urls.push_back(address + ":" + std::to_string(rest));
  }
  const std::vector<std::string> none;
  im::pattern::Services services = system.get_network().get_remote_access().get_services();
  const std::pair<const char*, const std::vector<std::string>*> entries[] = {
      {"ai-opcxml", &opc_urls}, {"ai-opcxml-tls", &none}, {"ai-json", &json_urls}, {"ai-json-tls", &none}};
  for (const auto& [name, urls] : entries) {
    services.put_service(im::Name(name), im::pattern::Service(!urls->empty(), *urls));
  }
}

void DeviceService::create_empty_device_details(im::pattern::component::Device& device) {
  gateway::create_empty_device_details(device);
}

void DeviceService::create_empty_contacts(im::pattern::component::Device& device, const unsigned& count) {
  gateway::create_empty_contacts(device, count);
}

// Every device gets the nickname itself. A single unit also gets it plainly; several units get "N
// Unit 1", "N Unit 2" and so on in iteration order. The units are counted in a first pass to tell
// these cases apart.
void DeviceService::set_nickname_in_uvo(im::pattern::System& system, const std::string& nickname) {
  auto devices = system.get_devices();
  if (devices.has_value()) {
    for (auto device : *devices) {
      device.get_name().get_or_create().set_value(nickname);
    }
  }
  auto units = system.get_units();
  if (!units.has_value()) {
    return;
  }
  std::size_t count = 0;
  for (auto unit : *units) {
    (void)unit;
    ++count;
  }
  std::size_t number = 0;
  for (auto unit : *units) {
    ++number;
    unit.get_name().get_or_create().set_value(count == 1 ? nickname : fmt::format("{} Unit {}", nickname, number));
  }
}

}  // namespace kx::gateway
