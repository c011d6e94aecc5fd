#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// The WLAN supplicant's file: the network name and the pre-shared key.
class WLANAccessConfiguration {
 public:
  /// Loads the file at once; a file that cannot be read is logged and leaves both texts empty.
  explicit WLANAccessConfiguration(std::string file);
  virtual ~WLANAccessConfiguration() = default;

  /// Reads ssid and psk from the file; false when it cannot be read or is too long.
  bool load();
  /// Reads ssid and psk from a file's text; a key that is not found leaves its field as it was.
  void load_from_text(const std::string& text);
  /// Takes "ssid" and "psk" each when it is a text without line feed, carriage return or NUL.
  void set_from_json(const nlohmann::json& record);
  /// The file's text for the current fields.
  std::string render() const;
  /// Writes the file atomically (mode 0600 for a new file); false when it cannot be written.
  bool save() const;

  std::string get_ssid() const { return ssid; }
  std::string get_psk() const { return psk; }

 private:
  std::string file;
  std::string ssid;
  std::string psk;
};

/// True when the kernel's table of wireless interfaces lists "wlan0".
bool is_wlan_available();

}  // namespace kx::gateway
