#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kx/information_model/event/event.hpp"
#include "kx/information_model/structure/absolute_path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"

namespace kx::gateway {

class DeviceInformation;

/// The framework's own events: the device became connected or was disconnected.
class DeviceEvents {
 public:
  enum class EventType { CONNECTED = 0, DISCONNECTED = 1 };
  /// Type-id name, type-id number, priority, message.
  using Definition = std::tuple<std::string, unsigned, information_model::symbol_list::PRIORITY, std::string>;

  static const std::map<EventType, Definition>& table();

  /// A new event of the type for the source, stamped with the current system time.
  static information_model::event::Event create_event(const std::shared_ptr<DeviceInformation>& information,
                                                      EventType type,
                                                      const information_model::AbsolutePath& source);
};

}  // namespace kx::gateway
