/*
 * Mirrors alarm-monitor state into the owning function's aggregate alarm state. WarnLow and
 * WarnHigh map to Warn, AlarmLow and AlarmHigh map to Alarm, and Idle maps to Idle. A control
 * function pairs its single bound alarm monitor. A lid/door function pairs each of its alarm
 * monitors, each with its own Data. Each pairing writes the mapped value from a named listener on
 * the monitor's "State". When several monitors feed one function, the most recent change among
 * them decides the value. Withdraw removes that listener by name from the same monitors.
 */
#include "kx/information_model/logic/alarm_state_to_aggregate_alarm_state_logic.hpp"

#include <memory>
#include <string>
#include <utility>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "reach.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::LidDoorFunction;
using symbol_list::AGGREGATE_ALARM_STATE;
using symbol_list::ALARM_STATE;

// The shared name lets unpair remove the listener without keeping any handle from pair.
const std::string LISTENER_NAME = "_AlarmStateChangedLogic";

/// Owned by one listener. The view rebinds to a re-created aggregate state and counts as absent
/// while it is gone.
struct Data {
  Optional<Var<AGGREGATE_ALARM_STATE>> aggregate_alarm_state;
};

// Any ALARM_STATE value that no case lists also falls through to Idle.
AGGREGATE_ALARM_STATE aggregate_of(ALARM_STATE state) {
  switch (state) {
  case ALARM_STATE::WarnLow:
  case ALARM_STATE::WarnHigh:
    return AGGREGATE_ALARM_STATE::Warn;
  case ALARM_STATE::AlarmLow:
  case ALARM_STATE::AlarmHigh:
    return AGGREGATE_ALARM_STATE::Alarm;
  case ALARM_STATE::Idle:
    break;
  }
  return AGGREGATE_ALARM_STATE::Idle;
}

// Returns false, and installs nothing, when the function has no aggregate alarm state to write to.
template <typename T>
bool pair(Function& function, pattern::unit::AlarmMonitor<T>& monitor) {
  Optional<Var<AGGREGATE_ALARM_STATE>> target = function.get_aggregate_alarm_state();
  if (!target.has_value()) {
    return false;
  }
  auto data = std::make_shared<Data>(Data{std::move(target)});
  Var<ALARM_STATE> state(monitor.get_domain().get_variable(pattern::unit::AlarmMonitor<T>::PATH_ALARM_STATE));
  // The mapping reads the variable's current value, not the second argument. It writes only while
  // the target view still reaches a variable.
  return state.insert_on_changed(LISTENER_NAME, [data](const Var<ALARM_STATE>& variable, const ALARM_STATE&) {
    const AGGREGATE_ALARM_STATE aggregate = aggregate_of(variable.get());
    if (Var<AGGREGATE_ALARM_STATE>* written = detail::reach(data->aggregate_alarm_state)) {
      written->set_value(aggregate, CALLBACK_RESTRAIN::ALL, false);
    }
  });
}

// Looks up "State" directly with get_variable, with no presence check, unlike the optional lookups
// elsewhere in this file.
template <typename T>
bool unpair(pattern::unit::AlarmMonitor<T>& monitor) {
  return monitor.get_domain().get_variable(pattern::unit::AlarmMonitor<T>::PATH_ALARM_STATE).remove_on_changed(LISTENER_NAME);
}

} // namespace

// A control function whose monitor is absent gives false. A lid/door function gives true if any of
// its monitors got a listener.
bool apply_alarm_state_to_aggregate_alarm_state_logic(AlarmingFunction function) {
  if (auto* control = std::get_if<ControlFunction<Value>>(&function)) {
    Optional<pattern::unit::AlarmMonitor<Value>> monitor = control->get_alarm_monitor();
    pattern::unit::AlarmMonitor<Value>* bound = detail::reach(monitor);
    return bound ? pair(*control, *bound) : false;
  }
  // std::get throws std::bad_variant_access when the variant holds neither a
  // ControlFunction<Value> nor a LidDoorFunction.
  auto& lid = std::get<LidDoorFunction>(function);
  bool added = false;
  for (pattern::unit::AlarmMonitor<Duration> monitor : lid.get_alarms()) {
    added |= pair(lid, monitor);
  }
  return added;
}

// Follows the same branching as apply, so a function is withdrawn from exactly the monitors it
// would have been paired with now.
bool withdraw_alarm_state_to_aggregate_alarm_state_logic(AlarmingFunction function) {
  if (auto* control = std::get_if<ControlFunction<Value>>(&function)) {
    Optional<pattern::unit::AlarmMonitor<Value>> monitor = control->get_alarm_monitor();
    pattern::unit::AlarmMonitor<Value>* bound = detail::reach(monitor);
    return bound ? unpair(*bound) : false;
  }
  bool removed = false;
  for (pattern::unit::AlarmMonitor<Duration> monitor : std::get<LidDoorFunction>(function).get_alarms()) {
    removed |= unpair(monitor);
  }
  return removed;
}

} // namespace kx::information_model::logic
