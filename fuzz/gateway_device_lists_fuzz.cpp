// The gateway device service's comparison of successive device lists and its connected-device
// list. Input: two JSON documents (the previous and the latest list), one per line, each read as
// the connection reads a payload (text it refuses counts as an empty payload, null). One event
// for each key that only one of the lists has, none for the others; the connected devices are the
// keys of both lists.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/gateway/utils/json.hpp"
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

nlohmann::json payload(const std::string& text) {
  try {
    return kx::utils::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::set<std::string> keys(const nlohmann::json& document) {
  std::set<std::string> result;
  if (document.is_object()) {
    for (const auto& member : document.items()) result.insert(member.key());
  }
  return result;
}

}  // namespace

KX_FUZZ_TARGET(gateway_device_lists) {
  using kx::fuzz::check;
  const std::string text = kx::fuzz::text_of(data, size);
  const std::size_t split = text.find('\n');
  nlohmann::json previous = payload(text.substr(0, split));
  const nlohmann::json latest = split == std::string::npos ? nlohmann::json() : payload(text.substr(split + 1));
  const kx::information_model::AbsolutePath context("solvanta:///QX1/v2/items/common.Device/");
  kx::gateway::DeviceListTracker tracker("4770", [] { return kx::information_model::TimePoint{}; },
                                         [](const std::string&) {});
  CountingEvents events;
  const nlohmann::json before = previous;
  tracker.compare(previous, latest, events, kx::gateway::ConnectedDeviceEvent::connected,
                  kx::gateway::ConnectedDeviceEvent::disconnected, context);
  check(previous == latest, "the latest list is kept");
  const std::set<std::string> old_keys = keys(before);
  const std::set<std::string> new_keys = keys(latest);
  std::vector<std::string> both;
  for (const auto& key : new_keys) {
    if (old_keys.count(key) != 0) both.push_back(key);
  }
  check(events.count == old_keys.size() + new_keys.size() - 2 * both.size(), "one event per key of one list only");
  check(kx::gateway::connected_devices(latest, before) == both, "connected: the keys of both lists, in order");
  return 0;
}

}  // namespace gateway_device_lists_fuzz
