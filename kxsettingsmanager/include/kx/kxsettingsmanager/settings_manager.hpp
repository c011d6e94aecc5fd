#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <optional>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/concurrent_queue.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"
#include "kx/kxsettingsmanager/network_configuration.hpp"
#include "kx/kxsettingsmanager/settings_platform.hpp"
#include "kx/kxsettingsmanager/settings_texts.hpp"
#include "kx/kxsettingsmanager/wlan_access_configuration.hpp"
#include "kx/gateway/usb_write_grant.hpp"

namespace kx::gateway {

class Connection;
class FileMonitor;

/// The service that owns the appliance's system settings: date and time, reboot, factory-reset
/// queueing, the cloud environment and the web-interface password.
class SettingsManager {
 public:
  /// Longest wait for the cloud's confirmation of a deregistration.
  static constexpr std::chrono::milliseconds DEREGISTRATION_WAIT{3000};

  /// Reads the start values, reports the settings in force, subscribes and reads the hardware clock.
  /// Throws FileMonitorException when the resolver directory cannot be watched.
  explicit SettingsManager(std::unique_ptr<SettingsPlatform> platform = std::make_unique<SettingsPlatform>());
  /// Stops the resolver monitor, ends run() and removes the subscriptions.
  virtual ~SettingsManager();
  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  /// Reports readiness, then executes the settings commands in arrival order until the program
  /// status ends or stop() is called.
  void run();
  /// Ends run(); commands still queued are dropped.
  void stop();

  /// Publishes the current UTC time on ROOT/settings/datetime.
  void publish_datetime() const;
  /// Sets the system and hardware clocks from a date text (UTC).
  void set_datetime(const std::string& text) const;
  /// Publishes each setting in force that differs from what was last published.
  void publish_state();

  /// Handler of ROOT/cloud/environment: stores a new, valid environment.
  void on_environment(const nlohmann::json& payload);
  /// Removes the registration marker and asks the cloud to deregister, waiting up to
  /// DEREGISTRATION_WAIT for the confirmation; false when the marker could not be removed.
  bool queue_reset_factory_settings() const;
  /// Handler of ROOT/settings/password: writes the web-interface user's hash and lets the broker
  /// reload its password file.
  void set_password(const nlohmann::json& payload);
  /// Replaces the user's line of the web-interface password file; false when the file cannot be
  /// read or written.
  bool update_password_file(const std::string& user_name, const std::string& hash) const;

  /// Handler of ROOT/settings/network/ethernet: writes the Ethernet file and restarts the network units.
  void on_ethernet_settings(const nlohmann::json& payload);
  /// Handler of ROOT/settings/network/wlan: writes the WLAN file and restarts the network units.
  void on_wlan_network_settings(const nlohmann::json& payload);

  /// Handler of ROOT/settings/wlan: writes the supplicant file and restarts the supplicant.
  void on_wlan_access_settings(const nlohmann::json& payload);

  /// The box-specific file, else the general one, in the stick's mount directory.
  std::optional<std::filesystem::path> find_stick_file(const messages::usb::usb_device& stick,
                                                       const std::string& base, const std::string& extension) const;
  /// Renames a file on the stick to another extension through a write grant of the stick mounter.
  bool rename_on_stick(const messages::usb::usb_device& stick, const std::filesystem::path& file,
                       const std::string& extension);
  /// Arms or disarms the factory-reset trigger files of the attached sticks.
  void check_for_reset_file();
  /// Publishes the parts of a settings file as retained records.
  void import_settings(const std::filesystem::path& file) const;
  StickSettings read_settings_file(const std::filesystem::path& file) const;

  /// Longest wait for a write grant.
  static constexpr std::chrono::milliseconds USB_GRANT_WAIT{5000};

  std::string get_serial_number() const { return serial_number; }
  std::string get_current_environment() const;

 private:
  void subscribe(const std::string& topic, void (SettingsManager::*handler)(const nlohmann::json&));
  void on_settings_command(const nlohmann::json& payload);
  void on_system_command(const nlohmann::json& payload);
  void on_button_event(const nlohmann::json& payload);
  void execute(const nlohmann::json& command);
  void ignore_retained_button_event();
  void reboot() const;
  void on_resolver_event();
  struct NetworkBlock {
    NetworkBlock(std::string topic, std::string interface, std::string file, std::string name)
        : configuration(std::move(topic), std::move(interface), std::move(file)), name(std::move(name)) {}
    std::mutex mutex;
    NetworkConfiguration configuration;
    nlohmann::json last_record;
    std::deque<nlohmann::json> unechoed;  // reports whose retained echo has not come back yet
    std::string name;  // in log texts
  };
  void on_sticks(const nlohmann::json& payload);
  void apply_network_settings(NetworkBlock& block, const nlohmann::json& payload);
  void publish_network_state(NetworkBlock& block);

  ConcurrentQueue<nlohmann::json, 0> queue;
  Connection* connection;
  std::unique_ptr<SettingsPlatform> platform;
  NetworkBlock ethernet;
  NetworkBlock wlan_network;
  std::mutex wlan_access_mutex;
  WLANAccessConfiguration wlan_access;
  nlohmann::json last_wlan_access;
  std::deque<nlohmann::json> unechoed_wlan_access;
  std::unique_ptr<FileMonitor> resolver_monitor;
  std::string serial_number;

  mutable std::mutex environment_mutex;
  std::string current_environment;
  std::string published_environment;

  // The resolver monitor's reports wait until every member is built.
  std::mutex construction_mutex;
  bool constructed = false;
  bool state_report_pending = false;

  UsbWriteGrant usb_write;

  std::vector<std::string> subscriptions;
};

}  // namespace kx::gateway
