/*
 * Builds the Event records the model raises for program start, end, pause and resume, for a
 * function's process value crossing or leaving its limits, for changed set-points, alert bounds,
 * modes, names and locations, and for lids or doors being opened, closed, locked or unlocked. Each
 * public creator writes its message into an ostringstream and passes it to make_event, together
 * with a priority, a subclass and a type number. make_event fills one Event and derives its type
 * id from TYPE_ID_PREFIX and that number. Function events take their context from the function's
 * domain path, program events from the active program's domain, and name and location events from
 * the variable's own path.
 */
#include "kx/information_model/event/definition/event_definitions.hpp"

#include <sstream>

#include "kx/information_model/pattern/unit/active_program.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/utility/iso8601.hpp"

namespace kx::information_model::event::definition {
namespace {

using symbol_list::PRIORITY;

// Copies the stream's finished text into the event. The type id comes from
// create_type_id(TYPE_ID_PREFIX, type_number), so number 37 yields the prefix followed by ".37".
// Kind and procedural context stay as Event's constructor sets them.
Event make_event(const AbsolutePath& context, PRIORITY priority, const std::ostringstream& message,
                 const std::string& subclass, unsigned int type_number) {
  Event event(context);
  event.priority = priority;
  event.message = message.str();
  event.subclass = subclass;
  event.type_id = create_type_id(TYPE_ID_PREFIX, type_number);
  return event;
}

// A function event is filed under the absolute path of the function's domain, not under the
// function's own path.
AbsolutePath context_of(pattern::unit::Function& function) { return function.get_domain().get_absolute_path(); }

// "<item name><text>" about the function.
Event function_event(pattern::unit::Function& function, const char* text, PRIORITY priority,
                     const std::string& subclass, unsigned int type_number) {
  std::ostringstream message;
  message << function.get_item_name().get() << text;
  return make_event(context_of(function), priority, message, subclass, type_number);
}

// Builds "<item name><text>[ <limit> <unit>].", for example "Pump below alert limit 5 bar." with a
// limit of 5 and unit "bar". The subclass is SUBCLASS_VALUE_ALARM for every caller.
Event limit_event(pattern::unit::Function& function, const char* text, const std::optional<Value>& limit,
                  const std::string& engineering_unit, PRIORITY priority, unsigned int type_number) {
  std::ostringstream message;
  message << function.get_item_name().get() << text;
  // With no known limit the value part is left out, but the sentence still gets its closing
  // period, as in "Pump below alert limit.".
  if (limit) {
    message << ' ' << format_value(*limit, engineering_unit);
  }
  message << '.';
  return make_event(context_of(function), priority, message, SUBCLASS_VALUE_ALARM, type_number);
}

// Builds begin + quoted name + end, for example "Execution of program \"Mix\" started.". Every
// program event gets Notice priority and the unspecific subclass.
Event program_event(const std::string& begin, const std::string& program_name, const std::string& end,
                    const pattern::unit::ActiveProgram& active_program, unsigned int type_number) {
  std::ostringstream message;
  message << begin << '"' << program_name << '"' << end;
  return make_event(active_program.get_domain().get_absolute_path(), PRIORITY::Notice, message,
                    SUBCLASS_UNSPECIFIC, type_number);
}

} // namespace

Event create_event_on_program_started(const std::string& program_name,
                                      const pattern::unit::ActiveProgram& active_program) {
  return program_event("Execution of program ", program_name, " started.", active_program, 37);
}

Event create_event_on_program_ended(const std::string& program_name,
                                    const pattern::unit::ActiveProgram& active_program) {
  return program_event("Execution of program ", program_name, " ended.", active_program, 38);
}

Event create_event_on_program_paused(const std::string& program_name,
                                     const pattern::unit::ActiveProgram& active_program) {
  return program_event("Program ", program_name, " has been paused.", active_program, 54);
}

// Chooses one of two texts and type numbers. Without a duration the message states that the
// interruption length is unknown. With a duration the message names the break through Duration's
// stream operator.
Event create_event_on_program_resumed(const std::string& program_name,
                                      const pattern::unit::ActiveProgram& active_program,
                                      std::optional<Duration> break_duration) {
  if (!break_duration) {
    return program_event("Program ", program_name, " has been resumed after unknown interruption duration.",
                         active_program, 56);
  }
  // The ending is built in its own stream because program_event takes it as a finished string.
  std::ostringstream end;
  end << " was interrupted. It has been resumed after a break of " << *break_duration << '.';
  return program_event("Execution of program ", program_name, end.str(), active_program, 50);
}

// The four limit creators differ only in text, priority (Alarm for alert limits, Warn for warning
// limits) and type number.
Event create_event_pv_below_alarm_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                        const std::string& engineering_unit) {
  return limit_event(function, " below alert limit", limit, engineering_unit, PRIORITY::Alarm, 1);
}

Event create_event_pv_below_warn_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                       const std::string& engineering_unit) {
  return limit_event(function, " below warning limit", limit, engineering_unit, PRIORITY::Warn, 2);
}

Event create_event_pv_above_alarm_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                        const std::string& engineering_unit) {
  return limit_event(function, " above alert limit", limit, engineering_unit, PRIORITY::Alarm, 3);
}

Event create_event_pv_above_warn_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                       const std::string& engineering_unit) {
  return limit_event(function, " above warning limit", limit, engineering_unit, PRIORITY::Warn, 4);
}

// The return-to-normal counterpart of the limit events; it carries no value.
Event create_event_pv_value_good(pattern::unit::Function& function) {
  return function_event(function, " value good.", PRIORITY::Notice, SUBCLASS_UNSPECIFIC, 5);
}

// Yields, for example, "Pump parameter 'High' changed from 1 bar to 2 bar.". The parameter name
// goes through Path's stream operator, and both values get the unit from format_value.
Event create_event_alarm_bound_changed(pattern::unit::Function& function, const Variable& limit,
                                       const Value& previous, const Value& current,
                                       const std::string& engineering_unit) {
  std::ostringstream message;
  message << function.get_item_name().get() << " parameter '" << Path(limit.get_name()) << "' changed from "
          << format_value(previous, engineering_unit) << " to " << format_value(current, engineering_unit) << '.';
  return make_event(context_of(function), PRIORITY::Notice, message, SUBCLASS_VALUE_CHANGED, 33);
}

// Same shape as the alert-bound change but without a parameter name; it has its own type number.
Event create_sp_changed_event(pattern::unit::Function& function, const Value& previous, const Value& current,
                              const std::string& engineering_unit) {
  std::ostringstream message;
  message << function.get_item_name().get() << " set-point changed from " << format_value(previous, engineering_unit)
          << " to " << format_value(current, engineering_unit) << '.';
  return make_event(context_of(function), PRIORITY::Notice, message, SUBCLASS_VALUE_CHANGED, 8);
}

// The five function state events (turned on, turned off, error, enabled, disabled) share Info
// priority and the value-changed subclass. The alert enabled and disabled events below use Notice
// instead.
Event create_event_function_turned_on(pattern::unit::Function& function) {
  return function_event(function, " function turned on.", PRIORITY::Info, SUBCLASS_VALUE_CHANGED, 75);
}

Event create_event_function_turned_off(pattern::unit::Function& function) {
  return function_event(function, " function turned off.", PRIORITY::Info, SUBCLASS_VALUE_CHANGED, 76);
}

Event create_event_function_error(pattern::unit::Function& function) {
  return function_event(function, " function error.", PRIORITY::Info, SUBCLASS_VALUE_CHANGED, 77);
}

Event create_event_function_enabled(pattern::unit::Function& function) {
  return function_event(function, " function enabled.", PRIORITY::Info, SUBCLASS_VALUE_CHANGED, 80);
}

Event create_event_function_disabled(pattern::unit::Function& function) {
  return function_event(function, " function disabled.", PRIORITY::Info, SUBCLASS_VALUE_CHANGED, 81);
}

Event create_event_alarm_enabled(pattern::unit::Function& function) {
  return function_event(function, " alert enabled.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 34);
}

Event create_event_alarm_disabled(pattern::unit::Function& function) {
  return function_event(function, " alert disabled.", PRIORITY::Notice, SUBCLASS_VALUE_CHANGED, 35);
}

// The lid and door events use Notice priority and the unspecific subclass.
Event create_event_on_lid_door_opened(pattern::unit::Function& function) {
  return function_event(function, " opened.", PRIORITY::Notice, SUBCLASS_UNSPECIFIC, 58);
}

// Produces "<name> closed after <duration>." when the open time is known and "<name> closed."
// otherwise. Both forms share one type number.
Event create_event_on_lid_door_closed(pattern::unit::Function& function, std::optional<Duration> open_duration) {
  std::ostringstream message;
  message << function.get_item_name().get();
  if (open_duration) {
    message << " closed after " << *open_duration << '.';
  } else {
    message << " closed.";
  }
  return make_event(context_of(function), PRIORITY::Notice, message, SUBCLASS_UNSPECIFIC, 18);
}

Event create_event_on_lid_door_locked(pattern::unit::Function& function) {
  return function_event(function, " locked.", PRIORITY::Notice, SUBCLASS_UNSPECIFIC, 59);
}

Event create_event_on_lid_door_unlocked(pattern::unit::Function& function) {
  return function_event(function, " unlocked.", PRIORITY::Notice, SUBCLASS_UNSPECIFIC, 60);
}

// The mode text is inserted as given, without quotes.
Event create_event_on_multi_modal_mode_changed(pattern::unit::Function& function, const std::string& mode) {
  std::ostringstream message;
  message << function.get_item_name().get() << " function mode changed to " << mode << '.';
  return make_event(context_of(function), PRIORITY::Notice, message, SUBCLASS_VALUE_CHANGED, 500);
}

// The context is the name variable's own path, and the quoted text is the variable's current value
// read through get().
Event create_event_on_name_changed(const pattern::Var<std::string>& name) {
  std::ostringstream message;
  message << "Name changed to \"" << name.get() << "\".";
  return make_event(name.get_variable().get_absolute_path(), PRIORITY::Notice, message, SUBCLASS_VALUE_CHANGED, 502);
}

// location_label names which location entry changed. The event is filed under the entry variable's
// path.
Event create_event_on_location_changed(const std::string& location_label,
                                       const pattern::Var<std::string>& location_entry) {
  std::ostringstream message;
  message << "Location: " << location_label << " changed to \"" << location_entry.get() << "\".";
  return make_event(location_entry.get_variable().get_absolute_path(), PRIORITY::Notice, message,
                    SUBCLASS_VALUE_CHANGED, 501);
}

} // namespace kx::information_model::event::definition
