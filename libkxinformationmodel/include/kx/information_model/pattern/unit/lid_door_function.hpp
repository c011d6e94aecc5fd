#pragma once

#include <optional>
#include <string>

#include "kx/information_model/pattern/collection.hpp"
#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::pattern::unit {

/// A lid or door (type common.LidDoorFunction): its state, its alarm monitors with duration
/// limits, and when a caller adds them, a pending command and two durations.
class LidDoorFunction : public Function {
public:
  /// The alarm monitors of the lid (type common.Collection[common.AlarmMonitor]); the element
  /// name "DomainVersion" is refused with std::invalid_argument by every put and remove.
  class Alarms : public Pattern, public Collection<Alarms, AlarmMonitor<Duration>> {
  public:
    Alarms();
    /// A view; InapplicablePattern unless the type is common.Collection[common.AlarmMonitor] or
    /// derives from it. Adds the counter when it is missing.
    Alarms(Domain& domain);

    /// The type an element must have to be iterated.
    static const std::optional<pattern_type::PatternType>& element_pattern_type();

    bool has_alarm_monitor(const Name& name) const;
    AlarmMonitor<Duration> get_alarm_monitor(const Name& name);
    AlarmMonitor<Duration> put_alarm_monitor(const Name& name, const AlarmMonitor<Duration>& monitor);
    void remove_alarm_monitor(const Name& name);
  };

  static const Path PATH_LID_CMD;
  static const Path PATH_LID_STATE;
  static const Path PATH_OPENED_DURATION;
  static const Path PATH_UNLOCKED_DURATION;
  static const Path PATH_ALARMS;

  /// A new function of that item name: "State" Opened and an empty "Alarms".
  explicit LidDoorFunction(std::string item_name);
  LidDoorFunction();
  /// A view; InapplicablePattern naming common.Function for a domain that is no function, naming
  /// common.LidDoorFunction for a function of another kind.
  LidDoorFunction(Domain& domain);

  Var<symbol_list::LID_STATE> get_state();
  void set_state(symbol_list::LID_STATE state);
  /// Adds the counter to an "Alarms" that lacks it.
  Alarms get_alarms();
  Optional<Var<symbol_list::LID_CMD>> get_cmd();
  void set_cmd(std::optional<symbol_list::LID_CMD> cmd);
  Optional<Var<Duration>> get_opened_duration();
  void set_opened_duration(std::optional<Duration> duration);
  Optional<Var<Duration>> get_unlocked_duration();
  void set_unlocked_duration(std::optional<Duration> duration);
};

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
extern template class Collection<unit::LidDoorFunction::Alarms, unit::AlarmMonitor<Duration>>;
} // namespace kx::information_model::pattern
