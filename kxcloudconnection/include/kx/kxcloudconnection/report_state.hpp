#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/settings/general.hpp"
#include "kx/gateway/messages/system/info.hpp"

namespace spdlog {
class logger;
}

namespace kx::gateway {

/// Everything the connection-state report shows, and the report's text. Every setter stores a
/// value only when it differs from the stored one and then marks the state changed; the mark
/// starts set and is cleared by write_report. All members are guarded by one recursive lock.
class ReportState {
 public:
  /// Debug records of write_report go to the logger.
  explicit ReportState(std::shared_ptr<spdlog::logger> logger);

  void set_host(const std::string& host);
  void set_dns_result(bool success, const std::string& error);
  void set_connect_result(bool success, const std::string& error);
  void set_connected(bool connected);
  void set_registered(bool registered);
  void set_info(const std::optional<messages::system::Info>& info);
  void set_general(const std::optional<messages::settings::General>& general);
  void set_ethernet_settings(const nlohmann::json& settings);
  void set_wlan_settings(const nlohmann::json& settings);
  void set_wlan_access(const nlohmann::json& access);

  std::string get_host() const;
  bool is_changed() const;
  /// The serial number of the system information; empty without it.
  std::string report_serial_number() const;

  /// Writes the whole report, clears the changed mark and rebuilds the web-interface addresses.
  void write_report(std::ostream& out);

  /// One row: the label parts joined by blanks, padded to width, ": ", the value parts joined by
  /// blanks, a line end.
  static void write_row(std::ostream& out, std::size_t width, const std::vector<std::string>& label,
                        const std::vector<std::string>& value);

 private:
  template <typename T>
  void compare_and_set(T& member, const T& value);
  void write_network_rows(std::ostream& out, const nlohmann::json& settings);

  std::shared_ptr<spdlog::logger> logger;
  mutable std::recursive_mutex mutex;
  bool changed = true;
  std::string host;
  bool dns_ok = false;
  std::string dns_error;
  bool connect_ok = false;
  std::string connect_error;
  std::optional<messages::settings::General> general;
  std::optional<messages::system::Info> info;
  nlohmann::json ethernet_settings;
  nlohmann::json wlan_settings;
  nlohmann::json wlan_access;
  std::vector<std::string> web_addresses;
  bool connected = false;
  bool registered = false;
};

}  // namespace kx::gateway
