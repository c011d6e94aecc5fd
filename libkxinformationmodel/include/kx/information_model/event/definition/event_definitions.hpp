#pragma once

#include <optional>
#include <string>

#include "kx/information_model/event/definition/type_id.hpp"
#include "kx/information_model/event/event.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::pattern::unit {
class Function;
class ActiveProgram;
} // namespace kx::information_model::pattern::unit

// The factories of the model's events. Each returns a finished record (context, priority,
// message, subclass, type identifier) whose time the caller sets and whose id the store assigns.
// They only read the model: the caller holds the tree lock. Function factories read the item
// name ("ItemName"); a name that is not a string throws BadValueTypeException.
namespace kx::information_model::event::definition {

Event create_event_on_program_started(const std::string& program_name,
                                      const pattern::unit::ActiveProgram& active_program);
Event create_event_on_program_ended(const std::string& program_name,
                                    const pattern::unit::ActiveProgram& active_program);
Event create_event_on_program_paused(const std::string& program_name,
                                     const pattern::unit::ActiveProgram& active_program);
/// Type 50 with the break written out; type 56 when the break was not measured.
Event create_event_on_program_resumed(const std::string& program_name,
                                      const pattern::unit::ActiveProgram& active_program,
                                      std::optional<Duration> break_duration);

/// The limit and its unit are written only when the limit is present.
Event create_event_pv_below_alarm_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                        const std::string& engineering_unit);
Event create_event_pv_below_warn_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                       const std::string& engineering_unit);
Event create_event_pv_above_alarm_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                        const std::string& engineering_unit);
Event create_event_pv_above_warn_limit(pattern::unit::Function& function, const std::optional<Value>& limit,
                                       const std::string& engineering_unit);
Event create_event_pv_value_good(pattern::unit::Function& function);

Event create_event_alarm_bound_changed(pattern::unit::Function& function, const Variable& limit,
                                       const Value& previous, const Value& current,
                                       const std::string& engineering_unit);
Event create_sp_changed_event(pattern::unit::Function& function, const Value& previous, const Value& current,
                              const std::string& engineering_unit);

Event create_event_function_turned_on(pattern::unit::Function& function);
Event create_event_function_turned_off(pattern::unit::Function& function);
Event create_event_function_error(pattern::unit::Function& function);
Event create_event_function_enabled(pattern::unit::Function& function);
Event create_event_function_disabled(pattern::unit::Function& function);
Event create_event_alarm_enabled(pattern::unit::Function& function);
Event create_event_alarm_disabled(pattern::unit::Function& function);

Event create_event_on_lid_door_opened(pattern::unit::Function& function);
/// With the open duration when it is present.
Event create_event_on_lid_door_closed(pattern::unit::Function& function, std::optional<Duration> open_duration);
Event create_event_on_lid_door_locked(pattern::unit::Function& function);
Event create_event_on_lid_door_unlocked(pattern::unit::Function& function);

Event create_event_on_multi_modal_mode_changed(pattern::unit::Function& function, const std::string& mode);

/// Context: the name's own variable.
Event create_event_on_name_changed(const pattern::Var<std::string>& name);
/// Context: the entry's own variable.
Event create_event_on_location_changed(const std::string& location_label,
                                       const pattern::Var<std::string>& location_entry);

} // namespace kx::information_model::event::definition
