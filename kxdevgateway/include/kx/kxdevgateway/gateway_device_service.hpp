#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "kx/gateway/device_information.hpp"
#include "kx/gateway/device_service.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/pattern/component/devices.hpp"
#include "kx/information_model/pattern/system.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/kxdevgateway/connected_devices.hpp"

namespace kx::gateway {

/// The service name given to the framework and the logger.
extern const std::string GATEWAY_SERVICE_NAME;
/// The appliance's product name: its device name, event catalog and device item name prefix.
extern const std::string GATEWAY_PRODUCT_NAME;

/// One pass of the device-name rule: settings name S, last applied name A, model name M.
struct NameSyncStep {
  /// Write S into the model's Name.
  bool write_model = false;
  /// A becomes S and S the nickname.
  bool apply = false;
  /// Send M to the general settings.
  bool publish = false;
};
NameSyncStep name_sync_step(const std::string& settings_name, const std::string& applied_name,
                            const std::string& model_name);

/// The appliance itself as a device: identity from the retained system information, its name
/// kept in step with the general settings, and events for the laboratory devices that the device
/// controller lists as available and selected. The three list and settings callbacks run on the
/// connection's dispatch thread and only store what arrived; the running passes compare.
class GatewayDeviceService : public DeviceService {
 public:
  /// Reads the system information; with it, the selected devices and the three subscriptions;
  /// without it (or with a serial number that cannot name a device), the error status and none.
  GatewayDeviceService();
  /// Removes the subscriptions; no callback runs on this object once it returns.
  ~GatewayDeviceService() override;

  DeviceInfo get_device_info() override;
  DeviceInformation get_device_information() override;
  void pre_running_task(information_model::pattern::System& system,
                        information_model::event::IEventDAO& events) override;
  void periodic_running_task(information_model::pattern::System& system,
                             information_model::event::IEventDAO& events) override;

  /// The keys of the available devices that are also selected.
  std::vector<std::string> get_connected_devices();

 private:
  class CallbackGuard;
  /// The callable of the three subscriptions: the handler, reached through the guard.
  struct Subscriber {
    std::shared_ptr<CallbackGuard> callbacks;
    void (GatewayDeviceService::*handler)(const nlohmann::json&);
    void operator()(const std::string& topic, const nlohmann::json& payload) const;
  };

  void on_selected_devices(const nlohmann::json& payload);
  void on_available_devices(const nlohmann::json& payload);
  void on_general_settings(const nlohmann::json& payload);
  void update_connected_devices();
  /// The appliance's device with its general information, contacts, Name and event catalog.
  void build_device(information_model::pattern::component::Devices& devices);
  void synchronise_device_name(information_model::pattern::System& system);
  void subscribe();

  Connection& connection;
  std::shared_ptr<spdlog::logger> logger;
  std::string serial_number;
  std::string software_version;
  std::optional<information_model::AbsolutePath> device_path;
  nlohmann::json previous_selected_devices;
  nlohmann::json selected_devices;
  std::mutex selected_devices_mutex;
  nlohmann::json previous_available_devices;
  nlohmann::json available_devices;
  std::mutex available_devices_mutex;
  std::mutex device_name_mutex;
  std::string device_name;
  std::string applied_device_name;
  DeviceListTracker tracker;
  std::shared_ptr<CallbackGuard> guard;
  bool subscribed = false;
};

}  // namespace kx::gateway
