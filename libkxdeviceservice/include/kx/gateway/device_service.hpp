#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/device_information.hpp"
#include "kx/gateway/real_time_data.hpp"
#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/device.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/variable.hpp"

namespace kx::gateway {

class Connection;

/// The life-cycle periods of a device service and whether it keeps an event store.
struct DeviceTimings {
  std::chrono::duration<double> heartbeat_interval;
  std::chrono::duration<double> idle_period;
  std::chrono::duration<double> running_period;
  bool events_enabled;
};

/// What every device family runs with: a 20 s heartbeat interval, 1 s idle and running periods,
/// events on.
inline constexpr DeviceTimings STANDARD_DEVICE_TIMINGS{std::chrono::duration<double>(20.0),
                                                       std::chrono::duration<double>(1.0),
                                                       std::chrono::duration<double>(1.0), true};

/// Base of every device-service program: process records and commands, the idle and running life
/// cycle with the model, its event store, the OPC XML-DA and JSON servers and their DNS-SD
/// announcement, and the device information for the cloud. run() executes on the calling thread;
/// command and cloud handlers run on the MQTT dispatch thread and only record what they received.
class DeviceService {
 public:
  /// The identity a device program reports. An absent or empty nickname means the persisted one,
  /// an absent or empty manufacturer "Korvalune".
  struct DeviceInfo {
    std::string device_class;
    std::string type;
    std::string name;
    std::string serial_number;
    std::optional<std::string> nickname;
    std::optional<std::string> manufacturer;
  };

  enum State : int { INITIALISING = 0, IDLE = 1, RUNNING = 2, STOPPED = 3 };

  DeviceService(std::string name, const std::vector<std::string>& resource,
                std::chrono::duration<double> heartbeat_interval, std::chrono::duration<double> idle_period,
                std::chrono::duration<double> running_period, bool events_enabled);
  /// The same with the timings as one record; the heartbeat's time, the loops' sleeping and the
  /// real-time data follow the clock (the real one when none is given).
  DeviceService(std::string name, const std::vector<std::string>& resource, const DeviceTimings& timings,
                std::shared_ptr<utils::Clock> clock = nullptr);
  /// Removes this object's callbacks, then clears the process records (data, heartbeat, confirmation).
  virtual ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;
  DeviceService(DeviceService&&) = delete;
  DeviceService& operator=(DeviceService&&) = delete;

  virtual DeviceInfo get_device_info() = 0;
  virtual DeviceInformation get_device_information() = 0;
  virtual void pre_idle_task() {}
  virtual void periodic_idle_task() {}
  virtual void pre_running_task(information_model::pattern::System& /*system*/,
                                information_model::event::IEventDAO& /*event_dao*/) {}
  virtual void periodic_running_task(information_model::pattern::System& /*system*/,
                                     information_model::event::IEventDAO& /*event_dao*/) {}
  virtual void shutdown() {}
  /// Writes the nickname into the Names of every device and unit ("{} Unit {}" for several units).
  /// The caller holds the tree lock.
  virtual void set_nickname_in_uvo(information_model::pattern::System& system, const std::string& nickname);

  /// The whole life cycle; returns after an orderly STOPPED, raises what ended it otherwise.
  void run();
  /// Identity, confirmation and device information. Throws std::invalid_argument for a serial
  /// number that cannot name a file or a topic level.
  void init(const DeviceInfo& info);

  bool is_running() const;
  bool is_registered() const;
  bool is_force_publish() const;
  void set_force_publish();
  void reset_force_publish();
  void set_gateway_main_device_registered(bool registered);
  bool is_gateway_main_device_registered() const;
  bool is_allowed_to_send_to_cloud() const;
  void send_connected_event();
  std::string get_serial_number() const;
  std::string obtain_incarnation_id() const;
  bool is_gateway_main_device_service() const;

  void heartbeat() const;
  void publish_metadata();
  void on_device_cmd(const nlohmann::json& payload);

  void publish_device_information(bool force) const;
  /// Sets the list in the device information and publishes it; a list given before init() created
  /// the device information is kept (the last one) and applied by init().
  void set_connected_devices(const std::vector<std::string>& devices);
  void update_nickname(const std::string& nickname);

  /// The four remote-access services of the running device. The caller holds the tree lock.
  void setup_network_subtree(information_model::pattern::System& system) const;
  void create_empty_device_details(information_model::pattern::component::Device& device);
  void create_empty_contacts(information_model::pattern::component::Device& device, const unsigned& count);

  /// Validates a serial number as init() does; throws std::invalid_argument.
  static void check_serial_number(const std::string& serial_number);

  /// Telemetry entries; std::runtime_error "Device service has no real time data object" before
  /// run() created the object, std::out_of_range for an id never added.
  void add_real_time_data(const std::string& telemetry_id, const std::string& name,
                          std::optional<ValueType> value_type, const std::optional<std::string>& engineering_unit,
                          std::optional<std::uint8_t> fraction_digits);
  RealTimeDataEntry& get_real_time_data(const std::string& telemetry_id);

  /// Cloud registration, tenant and the requests the cloud addresses to the device; they run on
  /// the MQTT dispatch thread.
  void update_gateway_main_device_registration_state(bool registered);
  void check_for_deregistration(const std::string& tenant_id);
  void on_device_information_change_request(const nlohmann::json& request);
  void on_remote_configuration(const nlohmann::json& configuration);
  void send_command_response(const std::string& command_id, bool success);

  /// Persistence of nickname, location, contacts and registration numbers in im_data.json. The
  /// activations run under the tree lock, after the model is built.
  void register_persistence_callback(information_model::Variable& variable, const std::string& name);
  bool read_im_persistence_file(information_model::serialization::SerializationHandler& handler) const;
  void activate_nickname_persistence(information_model::pattern::System& system);
  void activate_location_persistence(information_model::pattern::System& system);
  void activate_contacts_persistence(information_model::pattern::System& system);
  void activate_device_details_persistence(information_model::pattern::System& system);
  void load_persisted_nickname();

  /// Cloud write requests: one result per element; the response is published unless the request
  /// is malformed or names an identity this model does not hold.
  void process_uvo_write_request(information_model::pattern::System& system, const nlohmann::json& request);
  nlohmann::json process_uvo_write_variable(information_model::pattern::System& system,
                                            information_model::Item& item, const nlohmann::json& element);

 protected:
  Connection& connection;
  information_model::serialization::SerializationHandler serializer;
  std::string process_topic;
  std::string service_name;
  nlohmann::json device_metadata;
  mutable std::recursive_mutex metadata_mutex;
  std::filesystem::path persistence_directory;
  std::chrono::duration<double> heartbeat_interval;
  std::chrono::duration<double> idle_period;
  std::chrono::duration<double> running_period;
  bool events_enabled;
  std::shared_ptr<utils::Clock> clock;
  mutable std::mutex state_mutex;
  State state = INITIALISING;
  std::string opc_host = "0.0.0.0";
  std::uint16_t opc_port = 0;
  std::string rest_host = "0.0.0.0";
  std::uint16_t rest_port = 0;
  std::optional<std::string> pending_nickname;
  /// Set once by init(), under device_information_mutex; read through current_device_information()
  /// by what may run on the dispatch thread.
  std::shared_ptr<DeviceInformation> device_information;
  std::optional<RealTimeData> real_time_data;
  bool cloud_connected = false;
  std::atomic<bool> connected_event_pending{false};
  bool gateway_main_device_registered = false;
  mutable std::mutex registration_mutex;
  bool force_publish = false;
  mutable std::mutex force_publish_mutex;

 private:
  class CallbackGuard;
  /// Shared with every callback this object registers; emptied by the destructor.
  std::shared_ptr<CallbackGuard> guard;
  /// Guards pending_nickname (written on the dispatch thread, taken by the running loop).
  std::mutex nickname_mutex;
  /// What this object last published on its data topic (null before the first publication).
  nlohmann::json last_published_metadata;
  /// Whether "class" is "gateway", once known; guarded by metadata_mutex.
  mutable std::optional<bool> gateway_class;
  /// The serial number whose cloud topics run() subscribed (empty before).
  std::string subscribed_serial;
  /// Guards the device_information pointer and pending_connected_devices.
  mutable std::mutex device_information_mutex;
  /// The last connected-device list given before the device information existed; init() applies it.
  std::optional<std::vector<std::string>> pending_connected_devices;

  std::shared_ptr<DeviceInformation> current_device_information() const;

  void on_connection_state(const nlohmann::json& payload);
  void on_tenant(const nlohmann::json& payload);
  void on_device_registration(const nlohmann::json& document);
  /// Reads the persistence file; true only when it held a document that parsed.
  bool read_persisted_values(information_model::serialization::SerializationHandler& handler) const;
  void apply_persisted(information_model::Item& item);
  std::filesystem::path persistence_file() const;
  void raise_device_event(information_model::pattern::System& system, information_model::event::IEventDAO& store,
                          int type);
  void sleep_for(std::chrono::duration<double> period);
};

}  // namespace kx::gateway
