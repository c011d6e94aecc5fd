/*
 * Connects MQTT settings topics to the device's files, clocks and services. The constructor reads
 * the cloud environment from the broker's bridge configuration, publishes the current state,
 * fetches the serial number, handles a reset file on inserted sticks and only then subscribes to
 * its topics. Topic handlers apply network, wlan, password and environment changes directly, but
 * queue datetime and reset commands for the run() loop. Each state report is published retained,
 * and the copies the broker sends back through the same subscriptions are recognised and skipped
 * so that they are not applied again as new settings. A resolver event that arrives during
 * construction is held back by a flag under construction_mutex and replayed at the end of the
 * constructor.
 */
#include "kx/kxsettingsmanager/settings_manager.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/file_monitor.hpp"
#include "kx/gateway/messages/cloud/environment.hpp"
#include "kx/gateway/messages/cloud/tenant_id.hpp"
#include "kx/gateway/messages/io/button_event.hpp"
#include "kx/gateway/messages/retained.hpp"
#include "kx/gateway/messages/settings/password.hpp"
#include "kx/gateway/messages/system/info.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/devices_ro.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/gateway/serial_number.hpp"
#include "kx/kxsettingsmanager/settings_texts.hpp"
#include "kx/gateway/status.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "kx/gateway/utils/process.hpp"

namespace kx::gateway {

namespace {

constexpr const char* RESOLVER_DIRECTORY = "/run/systemd/resolve";
constexpr const char* RESOLVER_FILE = "resolv.conf";
constexpr const char* BRIDGE_CONFIGURATION = "/run/mosquitto/mosquitto-bridge.conf";
// Holds the environment name followed by a newline; on_environment writes it atomically with
// CLOUD_ENVIRONMENT_MODE.
constexpr const char* CLOUD_ENVIRONMENT_FILE = "/data/cloud_environment";
constexpr const char* MANIFEST_FILE = "/data/Manifest";
constexpr const char* PASSWORD_FILE = "/data/kxwebinterface_pwfile";
constexpr const char* BROKER_CONFIGURATION = "/etc/mosquitto/mosquitto.conf";
constexpr const char* ETHERNET_FILE = "/data/50-eth0.network";
constexpr const char* WLAN_NETWORK_FILE = "/data/50-wlan0.network";
const std::vector<std::string> NETWORK_UNITS = {"systemd-networkd.service", "systemd-resolved.service",
                                                "systemd-timesyncd.service"};
constexpr const char* SUPPLICANT_FILE = "/data/wpa_supplicant-wlan0.conf";
constexpr const char* SUPPLICANT_UNIT = "wpa_supplicant@wlan0.service";
constexpr const char* HWCLOCK = "/sbin/hwclock";
constexpr mode_t CLOUD_ENVIRONMENT_MODE = 0644;
constexpr mode_t PASSWORD_FILE_MODE = 0640;
// How long the check for a retained button event waits for the broker to deliver one.
constexpr double RETAINED_WAIT_SECONDS = 0.5;
constexpr const char* USB_CLIENT = "settings_manager";
constexpr const char* SETTINGS_BASE = "solvanta_settings";
constexpr const char* RESET_BASE = "solvanta_reset";
// A stick file ending in ARMED is acted on; after use it is renamed to end in USED.
constexpr const char* ARMED = ".json";
constexpr const char* USED = ".jsonapplied";
// 64 KiB cap on a settings file read from a stick; a larger file is rejected as a whole.
constexpr std::uintmax_t MAX_STICK_SETTINGS_SIZE = 64 * 1024;
// Once a ninth report is remembered without an echo, the oldest one is dropped.
constexpr std::size_t MAX_UNECHOED_REPORTS = 8;

std::shared_ptr<spdlog::logger> log() { return MqttLogger::get(); }

// Bound of the broker's configuration and password files read here.
constexpr std::size_t MAX_BROKER_FILE_SIZE = 1024 * 1024;

// Sets ok to false and returns an empty string on any exception, so a missing, unreadable or over
// 1 MiB file looks the same to callers.
std::string read_whole_file(const std::string& path, bool& ok) {
  try {
    std::string text = kx::utils::read_file(path, MAX_BROKER_FILE_SIZE);
    ok = true;
    return text;
  } catch (const std::exception&) {
    ok = false;
    return "";
  }
}

// A one-shot signal between the confirmation handler and the waiting reset; shared, since the
// handler may still run after the wait gave up.
class Confirmation {
 public:
  // The flag is set under the lock before notifying, so a waiter that checks the predicate cannot
  // miss a signal sent just before it started waiting.
  void signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      signalled = true;
    }
    condition.notify_all();
  }
  // True if signalled before the timeout; the predicate also covers spurious wakeups and a signal
  // that came before the call.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, timeout, [this] { return signalled; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  // Never cleared, so one signal satisfies every later wait on the same object.
  bool signalled = false;
};

// The retained echo of a report comes back through the subscription, possibly after a later report
// was published: the reports are remembered until their echo arrives.
void remember_report(std::deque<nlohmann::json>& unechoed, const nlohmann::json& record) {
  unechoed.push_back(record);
  // With the cap of 8, the ninth push drops the oldest report.
  if (unechoed.size() > MAX_UNECHOED_REPORTS) {
    unechoed.pop_front();
  }
}

// True for the echo of a remembered report; it and every older report are forgotten.
bool is_report_echo(std::deque<nlohmann::json>& unechoed, const nlohmann::json& payload) {
  // Whole JSON values are compared, so an echo matches only if it equals a report exactly.
  const auto found = std::find(unechoed.begin(), unechoed.end(), payload);
  if (found == unechoed.end()) {
    return false;
  }
  // Example: with A, B, C remembered, the echo of B removes A and B and leaves C, since A's echo
  // can no longer come after B's.
  unechoed.erase(unechoed.begin(), std::next(found));
  return true;
}

}  // namespace

SettingsManager::SettingsManager(std::unique_ptr<SettingsPlatform> system)
    : connection(&Connection::get_instance("", system_path(MQTT_CONFIG_PATH))), platform(std::move(system)),
      ethernet(std::string(TOPIC_SETTINGS_NETWORK_ETHERNET), "eth0", system_path(ETHERNET_FILE), "ethernet"),
      wlan_network(std::string(TOPIC_SETTINGS_NETWORK_WLAN), "wlan0", system_path(WLAN_NETWORK_FILE), "wlan"),
      wlan_access(system_path(SUPPLICANT_FILE)),
      usb_write(USB_CLIENT, USB_GRANT_WAIT) {
  // Watches the resolver directory for files renamed into it; only resolv.conf triggers a state
  // report.
  resolver_monitor = std::make_unique<FileMonitor>(
      system_path(RESOLVER_DIRECTORY), IN_MOVED_TO,
      [this](const FileEvent&, const std::optional<std::string>& name) {
        if (name && *name == RESOLVER_FILE) {
          on_resolver_event();
        }
      });

  bool readable = false;
  // If the read fails, bridge stays empty and the environment is derived from an empty
  // configuration.
  const std::string bridge = read_whole_file(system_path(BRIDGE_CONFIGURATION), readable);
  const std::string environment = settings::environment_from_bridge_configuration(bridge);
  // An empty environment is stored without validation; only a non-empty, invalid name is rejected
  // and leaves current_environment unchanged.
  if (!environment.empty() && !settings::is_valid_cloud_environment(environment)) {
    log()->error("invalid cloud environment received");
  } else {
    current_environment = environment;
  }

  // First report, before any subscription, so the retained topics already hold the current state
  // when the handlers start receiving.
  publish_state();

  const auto info = messages::fetch_retained<messages::system::Info>();
  if (info && !is_safe_serial_number(info->get_serial_number())) {
    log()->error("invalid serial number {}", nlohmann::json(info->get_serial_number())
                                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // serial_number stays unset unless system information arrives and passes the check; stick file
  // names and the registration topic are built from it.
  if (info && is_safe_serial_number(info->get_serial_number())) {
    serial_number = info->get_serial_number();
  } else {
    log()->warn("can not receive system information");
  }

  // Runs after serial_number is set, because the reset file names and the deregistration topic
  // depend on it.
  check_for_reset_file();

  subscribe(std::string(TOPIC_CLOUD_ENVIRONMENT), &SettingsManager::on_environment);
  subscribe(std::string(TOPIC_SETTINGS_CMD), &SettingsManager::on_settings_command);
  subscribe(std::string(TOPIC_SETTINGS_NETWORK_ETHERNET), &SettingsManager::on_ethernet_settings);
  subscribe(std::string(TOPIC_SETTINGS_NETWORK_WLAN), &SettingsManager::on_wlan_network_settings);
  subscribe(std::string(TOPIC_SETTINGS_WLAN), &SettingsManager::on_wlan_access_settings);
  subscribe(messages::settings::Password::get_static_topic(), &SettingsManager::set_password);
  // Must precede the button subscription, or a retained press would be delivered at once and
  // trigger a reset.
  ignore_retained_button_event();
  subscribe(messages::io::ButtonEvent::get_static_topic(), &SettingsManager::on_button_event);
  subscribe(std::string(TOPIC_SYSTEM_CMD), &SettingsManager::on_system_command);
  subscribe(messages::usb::DevicesRo::get_static_topic(), &SettingsManager::on_sticks);

  // A failing read of the hardware clock only marks the status as error; construction continues.
  if (platform->run({system_path(HWCLOCK), "--show"}) != 0) {
    log()->error("could not get time from rtc");
    update_status(STATUS::error);
  }

  bool report = false;
  {
    // After this flag is set, on_resolver_event publishes directly; a report it deferred earlier
    // is taken over here.
    std::lock_guard<std::mutex> lock(construction_mutex);
    constructed = true;
    report = state_report_pending;
    state_report_pending = false;
  }
  if (report) {
    // Called outside construction_mutex, since publish_state takes other locks.
    publish_state();
  }
}

SettingsManager::~SettingsManager() {
  // The monitor is stopped first so that no resolver callback reaches a half-destroyed object;
  // destroying the queue then makes run() return.
  resolver_monitor.reset();
  queue.destroy();
  for (const auto& topic : subscriptions) {
    try {
      // Errors are swallowed so that one failed removal does not stop the others or throw out of
      // the destructor.
      connection->remove_subscription(topic);
    } catch (const std::exception&) {
    }
  }
}

// Binds a member handler to a topic and records the topic so the destructor can remove it.
void SettingsManager::subscribe(const std::string& topic, void (SettingsManager::*handler)(const nlohmann::json&)) {
  connection->add_subscription(topic, [this, handler](const std::string&, const nlohmann::json& payload) {
    (this->*handler)(payload);
  });
  subscriptions.push_back(topic);
}

void SettingsManager::on_resolver_event() {
  {
    std::lock_guard<std::mutex> lock(construction_mutex);
    // Before construction has finished, the event is only noted and is published at the end of the
    // constructor.
    if (!constructed) {
      state_report_pending = true;
      return;
    }
  }
  publish_state();
}

// A boot press must come from the button now: one left retained on the topic (by a client, or by
// a persisted topic) would reset and reboot the box at every start.
void SettingsManager::ignore_retained_button_event() {
  const std::string topic = messages::io::ButtonEvent::get_static_topic();
  if (connection->get_retained_message_option(topic, RETAINED_WAIT_SECONDS)) {
    log()->warn("ignoring retained button event");
    // Publishing a retained message with no payload removes the stored one from the broker.
    connection->publish_retained(topic);
    connection->flush();  // the broker holds no retained event any more when we subscribe
  }
}

// Commands are executed one at a time on the caller's thread; a failing command is logged and the
// loop goes on to the next one.
void SettingsManager::run() {
  ProgramStatus::get_instance().notify_readiness();
  while (ProgramStatus::get_instance().is_running()) {
    nlohmann::json command;
    try {
      command = queue.pop();
    } catch (const QueueDestroyedException&) {
      // stop() or the destructor destroyed the queue while pop() was blocked.
      return;
    }
    try {
      execute(command);
    } catch (const std::exception& e) {
      log()->error("error in settings command: {}", e.what());
    }
  }
}

// Unblocks run() through the destroyed queue, without waiting for the command that is executing.
void SettingsManager::stop() { queue.destroy(); }

void SettingsManager::execute(const nlohmann::json& record) {
  // at() and get() throw on a missing or non-string field; run() catches and logs this.
  const std::string command = record.at("command").get<std::string>();
  log()->trace("command received: {}", command);
  if (command == "get_datetime") {
    publish_datetime();
  } else if (command == "set_datetime") {
    set_datetime(record.at("parameter").get<std::string>());
    publish_datetime();
  } else if (command == "queue_reset_factory_settings") {
    // Deregisters and removes the manifest without rebooting.
    queue_reset_factory_settings();
  } else if (command == "reset_factory_settings") {
    if (queue_reset_factory_settings()) {
      // Reboots only if the manifest was removed.
      reboot();
    }
  } else {
    log()->debug("unknown command received: {}", command);
  }
}

void SettingsManager::on_settings_command(const nlohmann::json& payload) {
  // Only checks that the command is present; its type is checked when execute() runs.
  if (payload.is_object() && payload.contains("command")) {
    queue.push(payload);
  } else {
    log()->error("invalid command received");
  }
}

void SettingsManager::on_system_command(const nlohmann::json& payload) {
  if (payload.is_object()) {
    const auto command = payload.find("command");
    if (command != payload.end() && *command == "reboot") {
      // Reboots at once from the subscription callback, without going through the command queue.
      reboot();
      return;
    }
  }
  log()->error("invalid command received");
}

void SettingsManager::on_button_event(const nlohmann::json& payload) {
  const auto event = messages::io::ButtonEvent::from_json(payload);
  // A boot press resets from the subscription callback itself, which blocks until deregistration
  // is confirmed or DEREGISTRATION_WAIT runs out.
  if (event && event->get_event() == messages::io::ButtonEvent::BOOT_PRESS && queue_reset_factory_settings()) {
    reboot();
  }
}

void SettingsManager::reboot() const {
  connection->flush();  // a deregistration request published just before must reach the broker
  platform->reboot();
}

void SettingsManager::publish_datetime() const {
  connection->publish(std::string(TOPIC_SETTINGS_DATETIME),
                      nlohmann::json{{"datetime", settings::format_datetime(std::chrono::system_clock::now())}});
}

// The system clock is set first and the hardware clock then copied from it; if copying fails the
// system time is kept and the error is only logged.
void SettingsManager::set_datetime(const std::string& text) const {
  const auto seconds = settings::parse_datetime(text);
  if (!seconds) {
    log()->error("parameter is no valid date");
    return;
  }
  if (!platform->set_system_clock(*seconds)) {
    log()->error("could not set system time!");
    return;
  }
  if (platform->run({system_path(HWCLOCK), "--systohc"}) != 0) {
    log()->error("could not set hardware clock to system time");
  }
}

// Publishes only what changed since the last report, so repeated calls cost nothing while the
// state stays the same.
void SettingsManager::publish_state() {
  {
    std::lock_guard<std::mutex> lock(environment_mutex);
    // published_environment is updated only after a successful publish, so a refused publish is
    // retried on the next pass.
    if (current_environment != published_environment) {
      const messages::cloud::Environment message(current_environment);
      // Refused: the next pass tries again.
      if (MqttLogger::check_published(message.publish(), message.get_topic())) {
        published_environment = current_environment;
      }
    }
  }
  publish_network_state(ethernet);
  publish_network_state(wlan_network);
  {
    // The key stays out of the report: it is never published by this service.
    std::lock_guard<std::mutex> lock(wlan_access_mutex);
    const nlohmann::json record = {{"ssid", wlan_access.get_ssid()}, {"available", is_wlan_available()}};
    // Each report is remembered so its retained echo on TOPIC_SETTINGS_WLAN is skipped by
    // on_wlan_access_settings.
    if (record != last_wlan_access) {
      last_wlan_access = record;
      remember_report(unechoed_wlan_access, record);
      connection->publish_retained(std::string(TOPIC_SETTINGS_WLAN), record);
    }
  }
}

void SettingsManager::on_wlan_access_settings(const nlohmann::json& payload) {
  std::lock_guard<std::mutex> lock(wlan_access_mutex);
  // An echo of this service's own report or a payload equal to the last one leaves the files and
  // services untouched.
  if (is_report_echo(unechoed_wlan_access, payload) || payload == last_wlan_access) {
    return;
  }
  // Recorded before saving, so sending the same payload again after a failed save is ignored.
  last_wlan_access = payload;
  wlan_access.set_from_json(payload);
  if (wlan_access.save()) {
    log()->info("wlan access settings saved");
  } else {
    log()->error("failed to save wlan access settings");
  }
  try {
    // The supplicant is restarted whether or not the save succeeded; a restart error is logged,
    // not passed on.
    platform->restart_units({SUPPLICANT_UNIT});
  } catch (const std::runtime_error& e) {
    log()->error("failed to restart wlan access service: {}", e.what());
  }
}

void SettingsManager::publish_network_state(NetworkBlock& block) {
  std::lock_guard<std::mutex> lock(block.mutex);
  const nlohmann::json record = block.configuration.to_json();
  // A null record is never published, and unchanged ones are not published again.
  if (!record.is_null() && record != block.last_record) {
    block.last_record = record;
    remember_report(block.unechoed, record);
    connection->publish_retained(block.configuration.get_topic(), record);
  }
}

void SettingsManager::on_ethernet_settings(const nlohmann::json& payload) { apply_network_settings(ethernet, payload); }

void SettingsManager::on_wlan_network_settings(const nlohmann::json& payload) {
  apply_network_settings(wlan_network, payload);
}

void SettingsManager::apply_network_settings(NetworkBlock& block, const nlohmann::json& payload) {
  std::lock_guard<std::mutex> lock(block.mutex);
  // Same echo filter as for wlan access, but per interface, each under its own block mutex.
  if (is_report_echo(block.unechoed, payload) || payload == block.last_record) {
    return;
  }
  // Recorded before validation, so the same payload sent again is skipped even when it was
  // rejected.
  block.last_record = payload;
  // Invalid members are reported one by one while the rest of the payload is still applied.
  for (const auto& member : block.configuration.set_from_json(payload)) {
    log()->error("invalid network setting '{}'", member);
  }
  // An incomplete static configuration is neither saved nor applied, and the network units keep
  // running unchanged.
  if (!block.configuration.is_complete()) {
    log()->error("incomplete static network settings for {}", block.configuration.get_interface());
    return;
  }
  try {
    block.configuration.save();
  } catch (const std::system_error& e) {
    log()->error("failed to save {} network settings: {}", block.name, e.what());
    return;
  }
  log()->info("{} network settings saved", block.name);
  try {
    // All three network units are restarted for a change to either interface.
    platform->restart_units(NETWORK_UNITS);
  } catch (const std::runtime_error& e) {
    log()->error("restarting network services: {}", e.what());
  }
}

std::string SettingsManager::get_current_environment() const {
  std::lock_guard<std::mutex> lock(environment_mutex);
  return current_environment;
}

// The file is written first and memory updated only after it succeeds, so file and
// current_environment cannot disagree; the next publish_state pass then publishes the new value,
// because it differs from published_environment.
void SettingsManager::on_environment(const nlohmann::json& payload) {
  const auto message = messages::cloud::Environment::from_json(payload);
  if (!message) {
    return;
  }
  const std::string environment = message->get_environment();
  if (!settings::is_valid_cloud_environment(environment)) {
    log()->error("invalid cloud environment received");
    return;
  }
  std::lock_guard<std::mutex> lock(environment_mutex);
  if (environment == current_environment) {
    log()->debug("cloud environment is already {}", environment);
    return;
  }
  try {
    kx::utils::write_file_atomically(system_path(CLOUD_ENVIRONMENT_FILE), environment + "\n", CLOUD_ENVIRONMENT_MODE);
  } catch (const std::system_error&) {
    return;  // the current environment stays
  }
  current_environment = environment;
  log()->info("cloud environment changed to {}", environment);
}

// Returns whether the manifest could be removed; a missing manifest is not an error for
// std::filesystem::remove, so it counts as removed. The deregistration outcome does not affect the
// result.
bool SettingsManager::queue_reset_factory_settings() const {
  bool removed = true;
  std::error_code error;
  std::filesystem::remove(system_path(MANIFEST_FILE), error);
  if (error) {
    log()->error("could not reset factory settings");
    removed = false;
  }

  // Shared with the callback, so a confirmation arriving after the wait timed out still finds a
  // live object.
  const auto confirmation = std::make_shared<Confirmation>();
  const std::string topic = "korvalune/registration/" + serial_number + "/registrationState";
  // Subscribed before publishing the empty tenantId, so a quick answer from the cloud is not
  // missed.
  connection->add_subscription(topic, [confirmation](const std::string&, const nlohmann::json& payload) {
    const auto state = payload.is_object() ? payload.find("state") : payload.end();
    if (!payload.is_object() || state == payload.end() || !state->is_string()) {
      log()->warn("Invalid registrationState object received");
      return;
    }
    // Any string state other than "registered" counts as confirmation.
    if (*state != "registered") {
      log()->trace("Gateway is not \"registered\". Cloud deregistration successful");
      confirmation->signal();
    }
  });
  log()->trace("Publish empty tenantId to trigger deregistration in the cloud.");
  const messages::cloud::TenantId deregistration("");
  MqttLogger::check_published(deregistration.publish(), deregistration.get_topic());
  // The result is ignored: after the timeout, the reset goes ahead without confirmation.
  confirmation->wait_for(DEREGISTRATION_WAIT);
  connection->remove_subscription(topic);
  return removed;
}

// Rewrites the broker's password file, then sends SIGHUP to the broker process, found by its
// command line, so that it reloads the file.
void SettingsManager::set_password(const nlohmann::json& payload) {
  const auto message = messages::settings::Password::from_json(payload);
  if (!message) {
    return;
  }
  if (!update_password_file(message->get_user_name(), message->get_password_hash())) {
    log()->error("failed to update mosquito password file");
    return;
  }
  const std::string broker_command = "mosquitto -c " + system_path(BROKER_CONFIGURATION);
  // The command line is escaped so that its characters match literally in the extended regex used
  // to find the process.
  const std::int32_t pid = kx::utils::get_pid_by_cmd_line(settings::escape_extended_regex(broker_command));
  if (pid > 0) {
    log()->debug("make mosquitto reload its password file, by sending SIGHUP to its pid ({})", pid);
    if (kx::utils::send_signal(pid, SIGHUP)) {
      log()->info("user password for web interface successfully updated");
      return;
    }
  } else {
    log()->error("unable to find mosquitto pid");
  }
  log()->error("failed to send password file reload command to mosquito");
}

// Returns false when the file cannot be read, so no new password file is created; otherwise the
// user's line is replaced and the file rewritten atomically with mode 0640.
bool SettingsManager::update_password_file(const std::string& user_name, const std::string& hash) const {
  const std::string path = system_path(PASSWORD_FILE);
  bool readable = false;
  const std::string text = read_whole_file(path, readable);
  if (!readable) {
    return false;
  }
  try {
    kx::utils::write_file_atomically(path, settings::replace_password_line(text, user_name, hash), PASSWORD_FILE_MODE);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<std::filesystem::path> SettingsManager::find_stick_file(const messages::usb::usb_device& stick,
                                                                      const std::string& base,
                                                                      const std::string& extension) const {
  // The serial-specific name wins: for serial 1234 and ARMED, solvanta_reset_1234.json is tried
  // before solvanta_reset.json.
  for (const std::string& name : {base + "_" + serial_number + extension, base + extension}) {
    const std::filesystem::path path = stick.mount_point / name;
    std::error_code error;
    // symlink_status does not follow links, so even a dangling symlink is found; an error gives an
    // unknown status, which counts as absent.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
      return path;
    }
  }
  return std::nullopt;
}

// Returns true only when the rename succeeded inside a granted write; a refused grant or a
// filesystem error gives false.
bool SettingsManager::rename_on_stick(const messages::usb::usb_device& stick, const std::filesystem::path& file,
                                      const std::string& extension) {
  bool renamed = false;
  const bool granted = usb_write.with_grant(
      stick,
      [&](const UsbWriteGrant::Sticks& sticks) {
        // Only the file's name is taken over: the rename stays inside the granted directory.
        const std::filesystem::path source = sticks.front().mount_point / file.filename();
        std::filesystem::path target = source;
        // Replaces only the last extension: solvanta_reset.json becomes
        // solvanta_reset.jsonapplied, and back again.
        target.replace_extension(extension);
        std::error_code error;
        std::filesystem::rename(source, target, error);
        if (error) {
          log()->error("filesystem error {}", error.message());
          return;
        }
        renamed = true;
      },
      1);
  if (!granted) {
    log()->error("failed to write to USB drive");
  }
  return renamed;
}

void SettingsManager::check_for_reset_file() {
  // Grants arrive on this topic while rename_on_stick waits, so it is subscribed only for the
  // duration of the check.
  connection->add_subscription(usb_write.grant_topic(),
                               [this](const std::string&, const nlohmann::json& payload) { usb_write.on_grant(payload); });
  const auto sticks = messages::fetch_retained<messages::usb::DevicesRo>();
  if (sticks) {
    for (const auto& stick : sticks->get_devices()) {
      if (const auto armed = find_stick_file(stick, RESET_BASE, ARMED)) {
        log()->debug("found reset file");
        if (rename_on_stick(stick, *armed, USED)) {
          // Queued instead of run directly; run() then removes the manifest and reboots.
          queue.push(nlohmann::json{{"command", "reset_factory_settings"}});
        }
      } else if (const auto used = find_stick_file(stick, RESET_BASE, USED)) {
        // A used file is renamed back to armed, so the stick triggers a reset again at the
        // following start.
        if (rename_on_stick(stick, *used, ARMED)) {
          log()->debug("changed name of reset file back");
        }
      }
    }
  }
  connection->remove_subscription(usb_write.grant_topic());
}

// Each stick with an armed settings file is imported; the file is not renamed, so it is imported
// again at the next device report.
void SettingsManager::on_sticks(const nlohmann::json& payload) {
  const auto sticks = messages::usb::DevicesRo::from_json(payload);
  if (!sticks) {
    return;
  }
  for (const auto& stick : sticks->get_devices()) {
    if (const auto file = find_stick_file(stick, SETTINGS_BASE, ARMED)) {
      import_settings(*file);
    }
  }
}

// Each section found is republished retained on its settings topic; this service's own
// subscriptions then receive and apply it like any other settings message.
void SettingsManager::import_settings(const std::filesystem::path& file) const {
  const StickSettings settings = read_settings_file(file);
  if (settings.ethernet) {
    connection->publish_retained(std::string(TOPIC_SETTINGS_NETWORK_ETHERNET), *settings.ethernet);
  }
  if (settings.wlan_network) {
    connection->publish_retained(std::string(TOPIC_SETTINGS_NETWORK_WLAN), *settings.wlan_network);
  }
  if (settings.wlan_access) {
    connection->publish_retained(std::string(TOPIC_SETTINGS_WLAN), *settings.wlan_access);
  }
  if (settings.environment) {
    const messages::cloud::Environment message(*settings.environment);
    MqttLogger::check_published(message.publish(), message.get_topic());
  }
}

// A file that is too large, unreadable, empty or not valid JSON yields a StickSettings with no
// sections, so import_settings publishes nothing.
StickSettings SettingsManager::read_settings_file(const std::filesystem::path& file) const {
  std::string text;
  try {
    text = kx::utils::read_file(file.string(), static_cast<std::size_t>(MAX_STICK_SETTINGS_SIZE));
  } catch (const kx::utils::FileTooLarge&) {
    log()->warn("invalid file {}: file too large", file.string());
    return {};
  } catch (const std::system_error&) {
    log()->warn("empty file {}", file.string());
    return {};
  }
  if (text.empty()) {
    log()->info("empty file {}", file.string());
    return {};
  }
  try {
    return settings::stick_settings_from_text(text);
  } catch (const nlohmann::json::exception& e) {
    log()->warn("invalid file {}: {}", file.string(), e.what());
    return {};
  }
}

}  // namespace kx::gateway
