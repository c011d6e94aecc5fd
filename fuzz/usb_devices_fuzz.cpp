// USB device lists: the input's first line is the topic, the rest the JSON payload. A list that
// is read writes a payload that reads back to the same list.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/messages/usb/devices.hpp"
#include "kx/gateway/messages/usb/usb_device.hpp"

KX_FUZZ_TARGET(usb_devices) {
  using kx::gateway::messages::usb::Devices;
  const std::string text = kx::fuzz::text_of(data, size);
  const auto split = text.find('\n');
  if (split == std::string::npos) {
    return 0;
  }
  const nlohmann::json payload = nlohmann::json::parse(text.substr(split + 1), nullptr, false);
  if (payload.is_discarded()) {
    return 0;
  }
  const auto devices = Devices::from_json(text.substr(0, split), payload);
  if (!devices) {
    return 0;
  }
  const nlohmann::json written = devices->to_json();
  const auto again = Devices::from_json(devices->get_topic(), written);
  kx::fuzz::check(again.has_value(), "written device list reads back");
  kx::fuzz::check(again->to_json() == written && again->get_topic() == devices->get_topic(),
                  "written device list is stable");
  return 0;
}
