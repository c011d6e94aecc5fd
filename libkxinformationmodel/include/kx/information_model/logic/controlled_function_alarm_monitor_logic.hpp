#pragma once

#include <chrono>
#include <cstdint>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/debouncer.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::logic {

/// Derives an alarm monitor's "State" from the function's "PV": the process value against the
/// limits (strictly; the low side first), a violation held back for the alarm delay, the outcome
/// settled for the settle time. No timer: time is read through utility::steady_now() when "PV"
/// is written. Owned by the listener on "PV"; its views never keep the model alive. A view whose
/// variable was removed is looked up again at its path and counts as absent while nothing is
/// there; a child absent when the views were taken stays ignored.
class AlarmMonitorSM {
public:
  explicit AlarmMonitorSM(std::chrono::milliseconds settle_time);
  // The settle filter reports into this object.
  AlarmMonitorSM(const AlarmMonitorSM&) = delete;
  AlarmMonitorSM& operator=(const AlarmMonitorSM&) = delete;

  /// One evaluation of the present "PV"; ends at once when "PV" or "State" is gone. Writes
  /// "State" exactly once: with a newly settled state, or else with its own value, so that its
  /// timestamp is renewed and its listeners run. BadValueTypeException for a limit of another
  /// type than "PV", an "AlarmDelay" that is no duration or a "State" that is no alarm state.
  void evaluate();

  /// Starts the alarm delay now, for the present "AlarmDelay" (none: zero).
  void restart_alarm_delay();

  pattern::Optional<pattern::Var<symbol_list::ALARM_STATE>> state;
  pattern::Optional<pattern::Var<Value>> process_value;
  pattern::Optional<pattern::Var<Duration>> alarm_delay;
  pattern::Optional<pattern::Var<Value>> alarm_low;
  pattern::Optional<pattern::Var<Value>> warn_low;
  pattern::Optional<pattern::Var<Value>> warn_high;
  pattern::Optional<pattern::Var<Value>> alarm_high;
  symbol_list::ALARM_STATE internal_state = symbol_list::ALARM_STATE::Idle;
  utility::Debouncer<symbol_list::ALARM_STATE> debouncer;
  bool delay_running = false;
  std::chrono::steady_clock::time_point delay_deadline;

private:
  void report(symbol_list::ALARM_STATE settled);

  // Counts the writes of settled states, so that an evaluation writes "State" only once.
  std::uint64_t reports_ = 0;
};

/// Installs the alarm-monitor state machine on the function's "PV" (listener
/// "_ControlledFunctionAlarmMonitorLogic"); "State" is first written at the next write of "PV".
/// False without "AlarmMonitor", without "PV", without any of the four limits, or when the
/// listener is already there (it keeps its machine). PathNotFoundException for a monitor without
/// "State", InapplicablePattern for an "AlarmMonitor" of another type; nothing is installed then.
bool apply_controlled_function_alarm_monitor_logic(pattern::unit::Function& function,
                                                   std::chrono::milliseconds settle_time);

/// Removes the listener and its machine from "PV"; "State" keeps its value. False without "PV" or
/// without the listener.
bool withdraw_controlled_function_alarm_monitor_logic(pattern::unit::Function& function);

} // namespace kx::information_model::logic
