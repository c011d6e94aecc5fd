/*
 * Setters compare values under the recursive lock and mark changes, and write_report turns the
 * stored values into a fixed text layout: device rows, Ethernet and WLAN rows, four test rows, at
 * most one hint and the web-interface addresses. Device and network rows are aligned at ROW_WIDTH,
 * and test rows at TEST_ROW_WIDTH. web_addresses is rebuilt on every write from the serial number
 * and the IP addresses found in the network settings.
 */
#include "kx/kxcloudconnection/report_state.hpp"

#include <time.h>

#include <chrono>
#include <iomanip>
#include <sstream>
#include <utility>

#include <spdlog/logger.h>

#include "kx/gateway/utils/process.hpp"

namespace kx::gateway {

namespace {

constexpr std::size_t ROW_WIDTH = 20;
constexpr std::size_t TEST_ROW_WIDTH = 60;
const std::string NONE = "<none>";

const char* const HINT_INTERNET =
    "The Solvanta box is not able to reach the Internet. Please check the network settings and cable connections.";
const char* const HINT_CLOUD = "The Solvanta box is not able to reach the Solvanta cloud. Please check your firewall settings.";
const char* const HINT_CONNECTION =
    "The Solvanta box is not connected to the Solvanta cloud. Please check your firewall settings. ";
const char* const HINT_REGISTRATION =
    "The Solvanta box is not yet registered in the Solvanta cloud. Please register your device.";

std::string suffix(const nlohmann::json& settings, const char* member) {
  // Throws when settings is not an object or the member is missing or not a boolean; write_report
  // catches that.
  return settings.at(member).get<bool>() ? " (via DHCP)" : " (manual setting)";
}

// The string member, or "<none>" when it is missing or empty; a member of another type throws.
std::string text_or_none(const nlohmann::json& settings, const char* member) {
  const auto found = settings.find(member);
  if (found == settings.end()) {
    return NONE;
  }
  const auto text = found->get<std::string>();
  return text.empty() ? NONE : text;
}

std::string local_time_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  std::ostringstream text;
  text << std::put_time(&local, "%F %T %z");
  return text.str();
}

}  // namespace

ReportState::ReportState(std::shared_ptr<spdlog::logger> logger) : logger(std::move(logger)) {}

template <typename T>
void ReportState::compare_and_set(T& member, const T& value) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (!(member == value)) {
    member = value;
    changed = true;
  }
}

void ReportState::set_host(const std::string& text) { compare_and_set(host, text); }

void ReportState::set_dns_result(bool success, const std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  // The flag and the text form one result: a new error text with the same flag still counts as a
  // change.
  if (dns_ok != success || dns_error != error) {
    dns_ok = success;
    dns_error = error;
    changed = true;
  }
}

void ReportState::set_connect_result(bool success, const std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (connect_ok != success || connect_error != error) {
    connect_ok = success;
    connect_error = error;
    changed = true;
  }
}

void ReportState::set_connected(bool value) { compare_and_set(connected, value); }
void ReportState::set_registered(bool value) { compare_and_set(registered, value); }
void ReportState::set_info(const std::optional<messages::system::Info>& value) { compare_and_set(info, value); }
void ReportState::set_general(const std::optional<messages::settings::General>& value) {
  compare_and_set(general, value);
}
void ReportState::set_ethernet_settings(const nlohmann::json& value) { compare_and_set(ethernet_settings, value); }
void ReportState::set_wlan_settings(const nlohmann::json& value) { compare_and_set(wlan_settings, value); }
void ReportState::set_wlan_access(const nlohmann::json& value) { compare_and_set(wlan_access, value); }

std::string ReportState::get_host() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return host;
}

bool ReportState::is_changed() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return changed;
}

std::string ReportState::report_serial_number() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return info ? info->get_serial_number() : std::string();
}

void ReportState::write_row(std::ostream& out, std::size_t width, const std::vector<std::string>& label,
                            const std::vector<std::string>& value) {
  out << std::left << std::setw(static_cast<int>(width)) << kx::utils::join(label, " ") << ": "
      << kx::utils::join(value, " ") << '\n';
}

void ReportState::write_network_rows(std::ostream& out, const nlohmann::json& settings) {
  // All three flags are read first, so settings missing any of them throw before any row or
  // address is added.
  const std::string ip = suffix(settings, "dhcp_ip");
  const std::string dns = suffix(settings, "dhcp_dns");
  const std::string ntp = suffix(settings, "dhcp_ntp");
  if (settings.is_object() && settings.contains("ip_address")) {
    web_addresses.push_back(settings.at("ip_address").get<std::string>());
  }
  write_row(out, ROW_WIDTH, {"IP Address"}, {text_or_none(settings, "ip_address"), ip});
  write_row(out, ROW_WIDTH, {"Subnet Mask"}, {text_or_none(settings, "subnet_mask"), ip});
  write_row(out, ROW_WIDTH, {"Default Gateway"}, {text_or_none(settings, "default_gateway"), ip});
  write_row(out, ROW_WIDTH, {"Primary DNS"}, {text_or_none(settings, "primary_dns"), dns});
  write_row(out, ROW_WIDTH, {"Secondary DNS"}, {text_or_none(settings, "secondary_dns"), dns});
  write_row(out, ROW_WIDTH, {"NTP Server"}, {text_or_none(settings, "ntp_server"), ntp});
}

void ReportState::write_report(std::ostream& out) {
  // The lock is held through the whole write, so a setter called meanwhile waits and marks the
  // state again afterwards.
  std::lock_guard<std::recursive_mutex> lock(mutex);
  changed = false;
  web_addresses.clear();

  out << "Solvanta box cloud connection state\n" << std::string(36, '=') << "\n\n";
  write_row(out, ROW_WIDTH, {"Time"}, {local_time_text()});
  if (general) {
    const std::string name = general->get_device_name();
    write_row(out, ROW_WIDTH, {"Nickname"}, {name.empty() ? NONE : name});
  } else {
    logger->debug("nickname is not set!");
  }
  if (info) {
    write_row(out, ROW_WIDTH, {"Device Model"}, {info->get_device_model()});
    write_row(out, ROW_WIDTH, {"Serial Number"}, {info->get_serial_number()});
    write_row(out, ROW_WIDTH, {"Software Version"}, {info->get_software_version()});
    web_addresses.push_back("kxdevice" + info->get_serial_number() + ".local");
  } else {
    logger->debug("system info is not set!");
  }

  // A missing or mistyped network member ends this section at that point, but the test rows and
  // hints are still written. For example, before any WLAN access settings arrive, wlan_access.at
  // throws and only the WLAN heading is written.
  try {
    out << "\n\nEthernet settings\n" << std::string(17, '-') << '\n';
    if (info) {
      write_row(out, ROW_WIDTH, {"MAC Address"}, {info->get_mac_address_ethernet()});
    } else {
      logger->debug("system info is not set!");
    }
    write_network_rows(out, ethernet_settings);
    out << "\n\nWLAN settings\n" << std::string(13, '-') << '\n';
    if (wlan_access.at("available").get<bool>()) {
      if (info) {
        write_row(out, ROW_WIDTH, {"MAC Address"}, {info->get_mac_address_wlan().value_or("unknown")});
      } else {
        logger->debug("system info is not set!");
      }
      const std::string ssid = wlan_access.at("ssid").get<std::string>();
      write_row(out, ROW_WIDTH, {"WLAN ssid"}, {ssid.empty() ? NONE : ssid});
      write_network_rows(out, wlan_settings);
    } else {
      out << "No WLAN hardware present.\n";
    }
  } catch (const std::exception& error) {
    logger->debug("network settings: {}", error.what());
  }
  out << '\n';

  // Only the first failing check's hint is printed, in the order DNS, connect, connection,
  // registration; for example, DNS success with a failed connect and no registration prints the
  // cloud-reach hint alone.
  std::vector<const char*> hints;
  write_row(out, TEST_ROW_WIDTH, {"DNS resolve of", host}, {dns_ok ? "Success" : "Failed (" + dns_error + ")"});
  if (!dns_ok) {
    hints.push_back(HINT_INTERNET);
  }
  write_row(out, TEST_ROW_WIDTH, {"Socket connect request to", host},
            {connect_ok ? "Success" : "Failed (" + connect_error + ")"});
  if (!connect_ok) {
    hints.push_back(HINT_CLOUD);
  }
  write_row(out, TEST_ROW_WIDTH, {"Connection state to Solvanta cloud"}, {connected ? "connected" : "not connected"});
  if (!connected) {
    hints.push_back(HINT_CONNECTION);
  }
  write_row(out, TEST_ROW_WIDTH, {"Registration state in Solvanta cloud"},
            {registered ? "registered" : "not registered"});
  if (!registered) {
    hints.push_back(HINT_REGISTRATION);
  }
  if (!hints.empty()) {
    out << '\n' << hints.front() << '\n';
  }
  // The device's .local name comes first when info is set, followed by the Ethernet address and
  // then the WLAN address, each only when present.
  if (!web_addresses.empty()) {
    out << "\n\nFor further information, access the web interface of the Solvanta box at\n";
    for (const auto& address : web_addresses) {
      out << "\thttp://" << address << "/\n";
    }
    out << "\n\n";
  }
  out.flush();
}

}  // namespace kx::gateway
