#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kx::restserver {
class SimpleRestServer;
}

namespace kx::gateway {

namespace systeminfo {

/// Port of the HTTP documents "/v1/system" and "/v1/services".
inline constexpr std::uint16_t HTTP_PORT = 9080;
inline constexpr std::string_view VERSION_PATH = "/version";
inline constexpr std::string_view EEPROM_PATH_LTBOX1 = "/sys/class/i2c-dev/i2c-2/device/2-0050/eeprom";
inline constexpr std::string_view EEPROM_PATH_LTBOX2 = "/sys/bus/i2c/devices/3-0050/eeprom";
/// Only this much of a board file is read; a first line that does not end within it is refused.
inline constexpr std::size_t MAX_EEPROM_BYTES = 4096;

/// The identity taken from a board record.
struct BoardIdentity {
  std::string mac_address_ethernet;
  std::string serial_number;
  std::string mac_address_wlan;  // second generation only; empty when absent
};

/// Outcome of reading a board record: the identity, or the error text to log.
struct BoardReading {
  std::optional<BoardIdentity> identity;
  std::string error;  // "invalid eeprom data format" or "inconsistent eeprom data"
};

/// MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

/// First-generation record: the first line of content holds "mac;serial;x;y;digest", the digest
/// covering everything before it. The fields are split as the whole-line match of
/// "^(.+);(.+);(.+);(.+);(.+)$" (ECMAScript) splits them: each field non-empty, surplus ";" in
/// field 1, no carriage return anywhere; it is evaluated in linear time.
BoardReading parse_eeprom_ltbox1(std::string_view content);
/// Second-generation record: line 1 a JSON object, line 2 the digest of line 1 and a newline.
BoardReading parse_eeprom_ltbox2(std::string_view content);

/// The "/v1/services" document of an available-devices message, and the error text when an entry
/// broke the rules (the elements before it are kept).
struct ServicesDocument {
  nlohmann::json document;
  std::optional<std::string> error;
};
ServicesDocument build_services_document(const nlohmann::json& message);

}  // namespace systeminfo

/// The system information service: reads the appliance's identity once, publishes it retained on
/// ROOT/system/info and serves "/v1/system" and "/v1/services" over HTTP on port 9080.
class SystemInformation {
 public:
  /// Does all the work: reads the identity, publishes it, subscribes to the available devices and
  /// starts the HTTP server.
  SystemInformation();
  virtual ~SystemInformation();
  SystemInformation(const SystemInformation&) = delete;
  SystemInformation& operator=(const SystemInformation&) = delete;

 private:
  bool load_software_version();
  bool load_eeprom_ltbox1();
  bool load_eeprom_ltbox2();
  bool load_eeprom(std::string_view path, systeminfo::BoardReading (*parse)(std::string_view));
  void publish_system_info() const;
  void set_system_document();
  void update_services_document(const std::string& topic, const nlohmann::json& message);

  std::unique_ptr<restserver::SimpleRestServer> rest_server;
  std::string device_model;
  std::string serial_number;
  std::string software_version;
  std::string mac_address_ethernet;
  std::string mac_address_wlan;
  bool subscribed = false;
};

}  // namespace kx::gateway
