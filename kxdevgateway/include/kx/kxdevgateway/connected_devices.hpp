#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/event/ievent_dao.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::gateway {

/// What happened to a laboratory device in the device controller's lists.
enum class ConnectedDeviceEvent : int { connected = 0, disconnected = 1, selected = 2, deselected = 3 };

/// The text and the type number of each kind.
struct ConnectedDeviceEventDefinition {
  std::string text;
  unsigned type_number;
};
extern const std::map<ConnectedDeviceEvent, ConnectedDeviceEventDefinition> CONNECTED_DEVICE_EVENTS;

/// "<Class> device[ <nickname>] with serial number <serial> <kind>"; a member that is missing or
/// not a string (or an entry that is no object) counts as empty text.
std::string device_event_text(const nlohmann::json& entry, ConnectedDeviceEvent kind);

/// Whether the entry is an object with the string members "class", "nickname" and "serial_number".
bool is_complete_device_entry(const nlohmann::json& entry);

/// Info, single; the type id is the type prefix, "." and the kind's number.
information_model::event::Event create_device_event(const nlohmann::json& entry, ConnectedDeviceEvent kind,
                                                    const information_model::AbsolutePath& context,
                                                    const std::string& type_prefix,
                                                    information_model::TimePoint timestamp);

/// The keys of available that are also keys of selected, in key order; a document that is no
/// object has no keys.
std::vector<std::string> connected_devices(const nlohmann::json& available, const nlohmann::json& selected);

/// Compares the successive documents of one device list and raises the events of the devices
/// that came and went.
class DeviceListTracker {
 public:
  using Clock = std::function<information_model::TimePoint()>;
  /// Receives the key of a malformed entry, once per key and kind.
  using Warning = std::function<void(const std::string& key)>;

  DeviceListTracker(std::string type_prefix, Clock now, Warning warn);

  /// One event of the kind for every key of latest that previous (no object: no keys) lacks, in
  /// key order, its entry taken from latest; nothing without a context.
  void raise_device_events(const nlohmann::json& previous, const nlohmann::json& latest,
                           information_model::event::IEventDAO& events, ConnectedDeviceEvent kind,
                           const std::optional<information_model::AbsolutePath>& context);

  /// The devices of latest new since previous (appeared), then those of previous gone (gone);
  /// previous becomes latest.
  void compare(nlohmann::json& previous, const nlohmann::json& latest, information_model::event::IEventDAO& events,
               ConnectedDeviceEvent appeared, ConnectedDeviceEvent gone,
               const std::optional<information_model::AbsolutePath>& context);

 private:
  std::string type_prefix;
  Clock now;
  Warning warn;
  std::set<std::pair<std::string, ConnectedDeviceEvent>> warned;
};

}  // namespace kx::gateway
