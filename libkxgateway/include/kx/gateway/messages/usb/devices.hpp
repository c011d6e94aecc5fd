#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/messages/a_message.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"

namespace kx::gateway::messages::usb {

/// A list of USB sticks on a topic the caller chooses (requests and answers about single sticks);
/// not retained. Payload as devices_to_json.
class Devices : public AMessage<Devices> {
 public:
  Devices(std::string topic, std::vector<usb_device> devices);

  /// The message of a device-list payload, on the given topic; empty, after one error record, when
  /// any device does not fit.
  static std::optional<Devices> from_json(std::string topic, const nlohmann::json& payload);

  std::vector<usb_device> get_devices() const;

  nlohmann::json to_json() const override;

 private:
  std::vector<usb_device> devices;
};

}  // namespace kx::gateway::messages::usb
