#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kxltbox/result.hpp"

/// The appliance's hardware generation and its board identity record (EEPROM).
namespace kxbridgeconfigurator {

enum class HardwareGeneration { First, Second };

inline constexpr std::string_view DEVICE_MODEL_FILE = "/proc/device-tree/model";
inline constexpr std::string_view EEPROM_FILE_FIRST = "/sys/bus/i2c/devices/i2c-2/2-0050/eeprom";
inline constexpr std::string_view EEPROM_FILE_SECOND = "/sys/bus/i2c/devices/3-0050/eeprom";

/// The identity record as stored; only serial_number is checked (it ends up in configuration).
struct EepromData {
  std::string serial_number;
  std::string part_number;
  std::string manufacturing_date;
  std::string mac_ethernet;
  std::optional<std::string> mac_wlan;
  std::optional<std::string> mac_bt_5783;
  std::optional<std::string> mac_bt_4107;
};

/// Reads the device-tree model line (resolved through KX_ROOT) and names its generation.
kxltbox::Result<HardwareGeneration> read_device_model();
/// The generation named by the text of a model file.
kxltbox::Result<HardwareGeneration> parse_device_model(std::string_view text);

/// Reads and checks the identity record of generation (file resolved through KX_ROOT).
kxltbox::Result<EepromData> read_eeprom_data(HardwareGeneration generation);
/// Checks and decodes the lines read from the EEPROM of generation.
kxltbox::Result<EepromData> parse_eeprom_lines(HardwareGeneration generation,
                                               const std::vector<std::string>& lines);

/// At most max_count lines of path, each without its line feed; every line must be UTF-8.
kxltbox::Result<std::vector<std::string>> read_lines(const std::string& path, std::size_t max_count);

/// 1 to 64 ASCII letters or digits.
bool is_safe_serial_number(std::string_view serial);

/// MD5 of bytes as 32 lowercase hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace kxbridgeconfigurator
