/*
 * Turns device-list documents into connected-device events and keys. A document whose top level is
 * not an object counts as having no members, and a member that is missing or not a string reads as
 * empty text, so malformed input gives text rather than an error. DeviceListTracker compares the
 * previous and latest documents of one list by key only. It raises one kind of event for each key
 * that appeared and another for each key that vanished, then keeps the latest document as the next
 * baseline.
 */
#include "kx/kxdevgateway/connected_devices.hpp"

#include <utility>

#include "kx/information_model/event/definition/type_id.hpp"

namespace kx::gateway {

namespace im = information_model;

// Type numbers start at 1; create_device_event joins the chosen number to the type prefix.
const std::map<ConnectedDeviceEvent, ConnectedDeviceEventDefinition> CONNECTED_DEVICE_EVENTS = {
    {ConnectedDeviceEvent::connected, {"connected", 1}},
    {ConnectedDeviceEvent::disconnected, {"disconnected", 2}},
    {ConnectedDeviceEvent::selected, {"selected", 3}},
    {ConnectedDeviceEvent::deselected, {"deselected", 4}},
};

namespace {

const char* const DEVICE_ENTRY_MEMBERS[] = {"class", "nickname", "serial_number"};

std::string entry_text(const nlohmann::json& entry, const char* member) {
  if (!entry.is_object()) {
    return {};
  }
  const auto found = entry.find(member);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Returning a reference to one static empty object lets callers iterate a non-object as an empty
// member list, with no copy and no dangling reference.
const nlohmann::json& members_of(const nlohmann::json& document) {
  static const nlohmann::json none = nlohmann::json::object();
  return document.is_object() ? document : none;
}

}  // namespace

bool is_complete_device_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) {
    return false;
  }
  for (const char* member : DEVICE_ENTRY_MEMBERS) {
    const auto found = entry.find(member);
    if (found == entry.end() || !found->is_string()) {
      return false;
    }
  }
  return true;
}

std::string device_event_text(const nlohmann::json& entry, ConnectedDeviceEvent kind) {
  std::string device_class = entry_text(entry, "class");
  // Only an ASCII lowercase first letter is raised, so "balance" becomes "Balance"; any other
  // first character stays as it is.
  if (!device_class.empty() && device_class[0] >= 'a' && device_class[0] <= 'z') {
    device_class[0] = static_cast<char>(device_class[0] - 'a' + 'A');
  }
  const std::string nickname = entry_text(entry, "nickname");
  std::string text = device_class + " device";
  if (!nickname.empty()) {
    text += " " + nickname;
  }
  // For {"class":"balance","nickname":"Lab1","serial_number":"B12"} and connected, this gives
  // "Balance device Lab1 with serial number B12 connected"; with an empty nickname, the nickname
  // and its space drop out.
  return text + " with serial number " + entry_text(entry, "serial_number") + " " +
         CONNECTED_DEVICE_EVENTS.at(kind).text;
}

im::event::Event create_device_event(const nlohmann::json& entry, ConnectedDeviceEvent kind,
                                     const im::AbsolutePath& context, const std::string& type_prefix,
                                     im::TimePoint timestamp) {
  im::event::Event event(context);
  event.timestamp = timestamp;
  event.priority = im::symbol_list::PRIORITY::Info;
  event.kind = im::symbol_list::KIND::single;
  event.message = device_event_text(entry, kind);
  event.type_id = im::event::definition::create_type_id(type_prefix, CONNECTED_DEVICE_EVENTS.at(kind).type_number);
  return event;
}

std::vector<std::string> connected_devices(const nlohmann::json& available, const nlohmann::json& selected) {
  std::vector<std::string> keys;
  const nlohmann::json& chosen = members_of(selected);
  // The order follows the available document: with available keys a, b, c and selected keys b, c,
  // d, the result is b, c.
  for (const auto& member : members_of(available).items()) {
    if (chosen.contains(member.key())) {
      keys.push_back(member.key());
    }
  }
  return keys;
}

DeviceListTracker::DeviceListTracker(std::string prefix, Clock clock, Warning warning)
    : type_prefix(std::move(prefix)), now(std::move(clock)), warn(std::move(warning)) {}

void DeviceListTracker::raise_device_events(const nlohmann::json& previous, const nlohmann::json& latest,
                                            im::event::IEventDAO& events, ConnectedDeviceEvent kind,
                                            const std::optional<im::AbsolutePath>& context) {
  const nlohmann::json& before = members_of(previous);
  for (const auto& member : members_of(latest).items()) {
    // Without a context nothing is raised, but compare still replaces the baseline, so changes
    // seen at that time never produce events.
    if (before.contains(member.key()) || !context) {
      continue;
    }
    // The warned set limits the warning to once per (key, kind) pair, but the event is still
    // raised, with empty text for the missing parts.
    if (!is_complete_device_entry(member.value()) && warned.emplace(member.key(), kind).second) {
      warn(member.key());
    }
    events.add_event(create_device_event(member.value(), kind, *context, type_prefix, now()));
  }
}

void DeviceListTracker::compare(nlohmann::json& previous, const nlohmann::json& latest, im::event::IEventDAO& events,
                                ConnectedDeviceEvent appeared, ConnectedDeviceEvent gone,
                                const std::optional<im::AbsolutePath>& context) {
  raise_device_events(previous, latest, events, appeared, context);
  // Swapping the arguments finds the keys that went away; their entries come from previous,
  // because latest no longer has them.
  raise_device_events(latest, previous, events, gone, context);
  previous = latest;
}

}  // namespace kx::gateway
