#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kx/gateway/messages/usb/usb_device.hpp"
#include "kx/kxcloudconnection/report_state.hpp"
#include "kx/gateway/usb_write_grant.hpp"

namespace kx::gateway {

/// The connection-state reporter: gathers the box's identity, network settings, a reachability
/// test of the cloud endpoint and the bridge's connection and registration state, and writes them
/// as "solvanta_state_<serial>.txt" onto every attached USB stick, borrowing write access from the
/// stick mounter as client "cloud_connection".
class LogGenerator {
 public:
  static constexpr const char* USB_CLIENT = "cloud_connection";
  static constexpr std::chrono::seconds LOOP_WAIT{5};
  static constexpr std::chrono::milliseconds GRANT_WAIT{5000};
  static constexpr std::chrono::milliseconds ATTEMPT_PAUSE{250};
  static constexpr int ATTEMPTS = 4;
  static constexpr unsigned short CLOUD_PORT = 443;
  static constexpr std::chrono::seconds CONNECT_TIMEOUT{5};

  /// Subscribes the stick lists and the cloud states and takes the cloud endpoint's host from the
  /// retained cloud environment. A stick mounter that has not granted write access within
  /// grant_wait fails that stick's report.
  explicit LogGenerator(std::chrono::milliseconds grant_wait = GRANT_WAIT);
  /// Removes its subscriptions, so that no message reaches a destroyed reporter.
  ~LogGenerator();
  LogGenerator(const LogGenerator&) = delete;
  LogGenerator& operator=(const LogGenerator&) = delete;

  /// Subscribes the settings records and runs the report loop while the program runs.
  void run();

  /// Name resolution and TCP connection to port 443 of the host, each up to four attempts.
  void test_connectivity();
  /// Writes the report to every attached stick.
  void write_reports();
  /// Acquire, write, rename, release for one stick.
  void write_report_to_stick(const messages::usb::usb_device& stick);

 private:
  void on_sticks(const nlohmann::json& payload);
  void on_system_info(const nlohmann::json& payload);
  void write_file(const std::string& directory);
  void subscribe(const std::string& filter, std::function<void(const nlohmann::json&)> handler);

  std::vector<std::string> filters;
  std::mutex loop_mutex;
  std::condition_variable wake_up;
  ReportState state;
  UsbWriteGrant usb_write;
  std::mutex sticks_mutex;
  std::vector<messages::usb::usb_device> attached_sticks;
  bool sticks_changed = false;
};

}  // namespace kx::gateway
