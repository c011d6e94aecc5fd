/*
 * Builds the connected and disconnected events from a fixed table, in which each event type holds
 * a name, a number, a priority and a message. create_event copies the priority and message into an
 * Event for the given source, derives its type id from the name and number, and stamps it with the
 * current system time.
 */
#include "kx/gateway/device_events.hpp"

#include <chrono>

#include "kx/information_model/event/definition/type_id.hpp"

namespace kx::gateway {

namespace {
using information_model::symbol_list::PRIORITY;
// Built at load time, before any caller can run.
const std::map<DeviceEvents::EventType, DeviceEvents::Definition> EVENT_TABLE = {
    {DeviceEvents::EventType::CONNECTED, {"connected", 1, PRIORITY::Info, "Connected"}},
    {DeviceEvents::EventType::DISCONNECTED, {"disconnected", 1, PRIORITY::Info, "CLIENT_INITIATED_DISCONNECT"}},
};
}  // namespace

const std::map<DeviceEvents::EventType, DeviceEvents::Definition>& DeviceEvents::table() { return EVENT_TABLE; }

information_model::event::Event DeviceEvents::create_event(const std::shared_ptr<DeviceInformation>& /*information*/,
                                                           EventType type,
                                                           const information_model::AbsolutePath& source) {
  // at throws std::out_of_range for any type that is not in the table.
  const auto& [name, number, priority, message] = EVENT_TABLE.at(type);
  information_model::event::Event event(source);
  event.priority = priority;
  event.message = message;
  event.type_id = information_model::event::definition::create_type_id(name, number);
  event.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return event;
}

}  // namespace kx::gateway
