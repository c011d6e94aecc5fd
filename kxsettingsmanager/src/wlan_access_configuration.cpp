/*
 * Holds the SSID and pre-shared key of a wpa_supplicant network. The values are loaded by regular
 * expression from a file when the object is built and can be updated from a JSON record. They are
 * written back as a complete configuration file readable only by its owner. is_wlan_available
 * separately looks for wlan0 in the kernel's wireless table.
 */
#include "kx/kxsettingsmanager/wlan_access_configuration.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <system_error>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/utils/file.hpp"

namespace kx::gateway {

namespace {

constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;
constexpr mode_t SUPPLICANT_FILE_MODE = 0600;  // it holds the key
constexpr const char* WIRELESS_TABLE = "/proc/net/wireless";

// Turns any exception from reading into false, so callers see only success or failure.
bool read_limited(const std::string& path, std::string& text) {
  try {
    text = kx::utils::read_file(path, MAX_FILE_SIZE);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool take_line_text(const nlohmann::json& record, const char* member, std::string& field) {
  const auto value = record.find(member);
  if (value == record.end() || !value->is_string()) {
    return false;
  }
  const std::string text = value->get<std::string>();
  // The three-character constructor keeps the NUL, which a plain literal would cut off; refusing
  // these characters stops a value from adding lines to the rendered file.
  if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    return false;
  }
  field = text;
  return true;
}

}  // namespace

// A failed load is only logged; ssid and psk keep the values they had before.
WLANAccessConfiguration::WLANAccessConfiguration(std::string path) : file(std::move(path)) {
  if (!load()) {
    MqttLogger::get()->error("failed to load wlan access config file");
  }
}

bool WLANAccessConfiguration::load() {
  std::string text;
  if (!read_limited(file, text)) {
    return false;
  }
  load_from_text(text);
  return true;
}

void WLANAccessConfiguration::load_from_text(const std::string& text) {
  // '.' does not match a newline, so the greedy capture stays on one line and runs up to its last
  // quote.
  static const std::regex ssid_pattern("\\s+ssid=\"(.*)\"");
  static const std::regex psk_pattern("\\s+psk=(.*)");
  std::smatch match;
  if (std::regex_search(text, match, ssid_pattern)) {
    ssid = match[1];
  }
  // Only the first match of each pattern is used; a member whose line is missing is left as it
  // was.
  if (std::regex_search(text, match, psk_pattern)) {
    psk = match[1];
  }
}

void WLANAccessConfiguration::set_from_json(const nlohmann::json& record) {
  if (!record.is_object()) {
    return;
  }
  // Each member changes only when the record holds it as a string without line breaks.
  take_line_text(record, "ssid", ssid);
  take_line_text(record, "psk", psk);
}

std::string WLANAccessConfiguration::render() const {
  return "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\nnetwork={\n\tssid=\"" +
         ssid + "\"\n\tpsk=" + psk + "\n}\n";
}

bool WLANAccessConfiguration::save() const {
  try {
    kx::utils::write_file_atomically(file, render(), SUPPLICANT_FILE_MODE);
  } catch (const std::system_error&) {
    return false;
  }
  // An older file may have been readable by others; the key is not.
  return ::chmod(file.c_str(), SUPPLICANT_FILE_MODE) == 0;
}

bool is_wlan_available() {
  std::string text;
  if (!read_limited(system_path(WIRELESS_TABLE), text)) {
    return false;
  }
  // A plain substring search: "wlan0" anywhere in the table counts.
  return text.find("wlan0") != std::string::npos;
}

}  // namespace kx::gateway
