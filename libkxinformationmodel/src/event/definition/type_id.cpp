/*
 * Builds type ids of the form "<prefix>.<number>", the event that marks the start of the event
 * log, and the value-with-unit text that event messages use.
 */
#include "kx/information_model/event/definition/type_id.hpp"

#include <sstream>

#include "kx/information_model/pattern/system.hpp"

namespace kx::information_model::event::definition {

std::string create_type_id(const std::string& prefix, unsigned int number) {
  std::string id = prefix;
  id += '.';
  id += std::to_string(number);
  return id;
}

Event create_event_log_started_event(const pattern::System& system) {
  Event event(system.get_domain().get_absolute_path());
  event.priority = symbol_list::PRIORITY::Info;
  event.message = "The event log has started.";
  event.type_id = create_type_id(TYPE_ID_PREFIX, 0);
  return event;
}

// A value 5 with unit "bar" becomes "5 bar"; with an empty unit it becomes just "5".
std::string format_value(const Value& value, const std::string& engineering_unit) {
  std::ostringstream text;
  text << value;
  if (!engineering_unit.empty()) {
    text << ' ' << engineering_unit;
  }
  return text.str();
}

} // namespace kx::information_model::event::definition
