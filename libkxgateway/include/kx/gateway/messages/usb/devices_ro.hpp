#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_retained_message.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"

namespace kx::gateway::messages::usb {

/// The USB sticks available read-only: retained on com/korvalune/gateway/usb/available/ro.
/// Payload as devices_to_json.
class DevicesRo : public ARetainedMessage<DevicesRo> {
 public:
  explicit DevicesRo(std::vector<usb_device> devices);

  static std::string get_static_topic();
  /// The message of a device-list payload; empty, after one error record, when any device does
  /// not fit.
  static std::optional<DevicesRo> from_json(const nlohmann::json& payload);

  std::vector<usb_device> get_devices() const;

  nlohmann::json to_json() const override;

 private:
  std::vector<usb_device> devices;
};

}  // namespace kx::gateway::messages::usb
