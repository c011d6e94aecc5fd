#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"

namespace kx::gateway::messages::system {

/// The identity of the box: retained on com/korvalune/gateway/system/info. The payload is an array
/// of one-member objects: {"device_model"}, {"serial_number"}, {"software_version"},
/// {"mac_address_ethernet"} and, only with a WLAN address, {"mac_address_wlan"}.
class Info : public ARetainedMessage<Info> {
 public:
  Info(std::string device_model, std::string serial_number, std::string software_version,
       std::string mac_address_ethernet, std::optional<std::string> mac_address_wlan);

  static std::string get_static_topic();
  /// Reads the elements by position (a fifth element only when present; further elements and
  /// members are ignored); empty, after one error record, for a payload that does not fit.
  static std::optional<Info> from_json(const nlohmann::json& payload);

  std::string get_device_model() const;
  std::string get_serial_number() const;
  std::string get_software_version() const;
  std::string get_mac_address_ethernet() const;
  std::optional<std::string> get_mac_address_wlan() const;

  nlohmann::json to_json() const override;

 private:
  std::string device_model;
  std::string serial_number;
  std::string software_version;
  std::string mac_address_ethernet;
  std::optional<std::string> mac_address_wlan;
};

}  // namespace kx::gateway::messages::system
