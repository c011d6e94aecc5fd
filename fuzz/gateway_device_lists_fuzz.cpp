// The gateway device service's comparison of successive device lists and its connected-device
// list. Input: two JSON documents (the previous and the latest list), one per line.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/information_model/event/event_dao_dummy.hpp"
#include "kx/kxdevgateway/connected_devices.hpp"

namespace gateway_device_lists_fuzz {

namespace {

class CountingEvents : public kx::information_model::event::EventDAODummy {
 public:
  bool add_event(const kx::information_model::event::Event& event) override {
    kx::fuzz::check(event.type_id.rfind("4770.", 0) == 0 && event.type_id.size() == 6, "event type id");
    kx::fuzz::check(event.message.find(" device") != std::string::npos, "event text");
    ++count;
    return true;
  }
  std::size_t count = 0;
};

std::size_t keys(const nlohmann::json& document) { return document.is_object() ? document.size() : 0; }

}  // namespace

KX_FUZZ_TARGET(gateway_device_lists) {
  const std::string text = kx::fuzz::text_of(data, size);
  const std::size_t split = text.find('\n');
  nlohmann::json previous = nlohmann::json::parse(text.substr(0, split), nullptr, false);
  const nlohmann::json latest =
      split == std::string::npos ? nlohmann::json() : nlohmann::json::parse(text.substr(split + 1), nullptr, false);
  const kx::information_model::AbsolutePath context("solvanta:///QX1/v2/items/common.Device/");
  kx::gateway::DeviceListTracker tracker("4770", [] { return kx::information_model::TimePoint{}; },
                                         [](const std::string&) {});
  CountingEvents events;
  const nlohmann::json before = previous;
  tracker.compare(previous, latest, events, kx::gateway::ConnectedDeviceEvent::connected,
                  kx::gateway::ConnectedDeviceEvent::disconnected, context);
  kx::fuzz::check(previous == latest, "the latest list is kept");
  kx::fuzz::check(events.count <= keys(before) + keys(latest), "at most one event per key");
  const auto connected = kx::gateway::connected_devices(latest, before);
  kx::fuzz::check(connected.size() <= keys(latest) && connected.size() <= keys(before), "connected keys");
  return 0;
}

}  // namespace gateway_device_lists_fuzz
