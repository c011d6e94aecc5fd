#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/inapplicable_pattern.hpp"

namespace kx::information_model::pattern_type {

/// The full name of a domain's pattern type, such as "common.Device". Two types are the same
/// exactly when their names are equal.
class PatternType {
public:
  /// Stores the name unchanged; with a parent, also records the pair in the inheritance table.
  PatternType(const std::string& name, const std::optional<PatternType>& parent = std::nullopt);

  const std::string& get_name() const noexcept { return name_; }

  /// True when this type is other itself or one of its ancestors in the inheritance table.
  bool is_base_of(const PatternType& other) const;

private:
  std::string name_;
};

bool operator==(const PatternType& a, const PatternType& b);
bool operator!=(const PatternType& a, const PatternType& b);

/// The type named "common." followed by the short name, built with that parent.
PatternType make_common_pattern_type(const std::string& short_name,
                                     const std::optional<PatternType>& parent = std::nullopt);

/// The type named "common.Collection[" followed by the element type's name and "]", built with
/// that parent.
PatternType make_collection_pattern_type(const PatternType& element,
                                         const std::optional<PatternType>& parent = std::nullopt);

// Built in every unit that includes this header, parents first, so that the inheritance table is
// complete as soon as the first unit has been initialised.
const PatternType ANY = make_common_pattern_type("Any", std::nullopt);
const PatternType ACTIVE_PROGRAM = make_common_pattern_type("ActiveProgram", ANY);
const PatternType ALARM_MONITOR = make_common_pattern_type("AlarmMonitor", ANY);
const PatternType COMPONENT = make_common_pattern_type("Component", ANY);
const PatternType CONTACT = make_common_pattern_type("Contact", ANY);
const PatternType CONTACTS = make_common_pattern_type("Contacts", ANY);
const PatternType FUNCTION = make_common_pattern_type("Function", ANY);
const PatternType CONTROL_FUNCTION = make_common_pattern_type("ControlFunction", FUNCTION);
const PatternType DEVICE = make_common_pattern_type("Device", COMPONENT);
const PatternType EVENT_CATALOG = make_common_pattern_type("EventCatalog", ANY);
const PatternType LOCATION = make_common_pattern_type("Location", ANY);
const PatternType LID_DOOR_FUNCTION = make_common_pattern_type("LidDoorFunction", FUNCTION);
const PatternType MULTI_MODAL_CONTROL_FUNCTION = make_common_pattern_type("MultiModalControlFunction", FUNCTION);
const PatternType PREVENTIVE_MAINTENANCE = make_common_pattern_type("PreventiveMaintenance", ANY);
const PatternType PROGRAMMING = make_common_pattern_type("Programming", ANY);
const PatternType RECURRING_TASK = make_common_pattern_type("RecurringTask", ANY);
const PatternType SOFTWARE_UPDATE = make_common_pattern_type("SoftwareUpdate", ANY);
const PatternType SYSTEM = make_common_pattern_type("System", ANY);
const PatternType TIMER_FUNCTION = make_common_pattern_type("TimerFunction", FUNCTION);
const PatternType UNIT = make_common_pattern_type("Unit", ANY);
const PatternType EXTENSION = make_common_pattern_type("Extension", ANY);
const PatternType COLLECTION_ANY = make_collection_pattern_type(ANY, ANY);
const PatternType COLLECTION_ALARM_MONITOR = make_collection_pattern_type(ALARM_MONITOR, COLLECTION_ANY);
const PatternType COLLECTION_COMPONENT = make_collection_pattern_type(COMPONENT, COLLECTION_ANY);
const PatternType COLLECTION_CONTACT = make_collection_pattern_type(CONTACT, COLLECTION_ANY);
const PatternType COLLECTION_CONTROL_FUNCTION = make_collection_pattern_type(CONTROL_FUNCTION, COLLECTION_ANY);
const PatternType COLLECTION_DEVICE = make_collection_pattern_type(DEVICE, COLLECTION_ANY);
const PatternType COLLECTION_FUNCTION = make_collection_pattern_type(FUNCTION, COLLECTION_ANY);
const PatternType COLLECTION_RECURRING_TASK = make_collection_pattern_type(RECURRING_TASK, COLLECTION_ANY);
const PatternType COLLECTION_UNIT = make_collection_pattern_type(UNIT, COLLECTION_ANY);
const PatternType COLLECTION_EXTENSION = make_collection_pattern_type(EXTENSION, COLLECTION_ANY);

} // namespace kx::information_model::pattern_type
