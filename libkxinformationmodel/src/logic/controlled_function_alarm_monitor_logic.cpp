/*
 * Derives a control function's alarm-monitor "State" from its process value "PV" and up to four
 * limits, gated by an alarm delay and smoothed by a settle-time debouncer. Apply builds one shared
 * AlarmMonitorSM holding views of PV, State, the delay and the limits, and installs a named
 * listener on PV. Each PV change runs evaluate, which classifies PV against the limits, starts the
 * delay when leaving Idle, and offers a state to the debouncer. When the offered state settles,
 * the debouncer calls report, which writes State. Nothing is evaluated at apply time, so State
 * changes only after PV does. Withdraw removes the PV listener by name.
 */
#include "kx/information_model/logic/controlled_function_alarm_monitor_logic.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx/information_model/pattern/detail/value_traits.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/utility/steady_clock.hpp"
#include "reach.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using symbol_list::ALARM_STATE;
using SteadyTime = std::chrono::steady_clock::time_point;

// The PV listener is installed and removed under this name.
const std::string LISTENER_NAME = "_ControlledFunctionAlarmMonitorLogic";

/// The value of a limit that is present now, else nullptr.
const Value* value_of(Optional<Var<Value>>& limit) {
  Var<Value>* bound = detail::reach(limit);
  return bound ? &bound->get_variable().get_value() : nullptr;
}

/// from + delay, held at the ends of the clock's range: an infinite delay never runs out.
SteadyTime advanced(SteadyTime from, Duration delay) {
  // Treats delay.count() as milliseconds and the clock tick as nanoseconds. For example, a delay
  // of 1500 adds 1,500,000,000 ticks to from.
  constexpr std::int64_t NANOSECONDS_PER_MILLISECOND = 1000000;
  std::int64_t step = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(delay.count(), NANOSECONDS_PER_MILLISECOND, &step) ||
      __builtin_add_overflow(from.time_since_epoch().count(), step, &sum)) {
    // If the multiplication or the addition overflows, a negative delay pins the deadline to the
    // earliest time and any other delay pins it to the latest.
    return delay.count() < 0 ? SteadyTime::min() : SteadyTime::max();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

} // namespace

// The debouncer is a member, so the this it captures lives as long as the debouncer. The deadline
// starts at now, which counts as already expired.
AlarmMonitorSM::AlarmMonitorSM(std::chrono::milliseconds settle_time)
    : debouncer([this](const std::optional<ALARM_STATE>&, const ALARM_STATE& settled) { report(settled); },
                settle_time),
      delay_deadline(utility::steady_now()) {}

// reports_ counts the writes actually made, so evaluate can tell whether the debouncer reported
// during its own call.
void AlarmMonitorSM::report(ALARM_STATE settled) {
  if (Var<ALARM_STATE>* written = detail::reach(state)) {
    ++reports_;
    written->set_value(settled, CALLBACK_RESTRAIN::ALL, false);
  }
}

// Without a delay view the deadline stays at now. Alarm states are then offered at once.
void AlarmMonitorSM::restart_alarm_delay() {
  delay_deadline = utility::steady_now();
  if (Var<Duration>* delay = detail::reach(alarm_delay)) {
    delay_deadline = advanced(delay_deadline, delay->get());
  }
  delay_running = true;
}

void AlarmMonitorSM::evaluate() {
  Var<Value>* pv = detail::reach(process_value);
  if (!pv || !detail::reach(state)) {
    return;
  }
  const Value& p = pv->get_variable().get_value();
  const Value* al = value_of(alarm_low);
  const Value* wl = value_of(warn_low);
  const Value* wh = value_of(warn_high);
  const Value* ah = value_of(alarm_high);
  // When a warn limit equals its alarm limit, there is no separate alarm band. The state shows as
  // a warning first and becomes an alarm once the delay has expired.
  const bool low_equal = wl && al && pattern::detail::values_equal(*wl, *al);
  const bool high_equal = wh && ah && pattern::detail::values_equal(*wh, *ah);
  const bool expired = delay_running && utility::steady_now() >= delay_deadline;

  ALARM_STATE target = ALARM_STATE::Idle;
  // Checks run low before high and alarm before warn, all with strict comparisons. For example,
  // with limits 10, 20, 80 and 90, a PV of 5 gives AlarmLow, 15 gives WarnLow, 20 gives Idle, and
  // 95 gives AlarmHigh.
  if (!low_equal && al && p < *al) {
    target = ALARM_STATE::AlarmLow;
  } else if (wl && p < *wl) {
    target = low_equal && expired ? ALARM_STATE::AlarmLow : ALARM_STATE::WarnLow;
  } else if (!high_equal && ah && p > *ah) {
    target = ALARM_STATE::AlarmHigh;
  } else if (wh && p > *wh) {
    target = high_equal && expired ? ALARM_STATE::AlarmHigh : ALARM_STATE::WarnHigh;
  }

  std::optional<ALARM_STATE> offered;
  // Returning to Idle stops the delay and offers Idle at once, so clearing an alarm is never held
  // back by the delay.
  if (target == ALARM_STATE::Idle) {
    internal_state = ALARM_STATE::Idle;
    delay_running = false;
    offered = ALARM_STATE::Idle;
  } else {
    // The delay starts only when leaving Idle. A move from WarnLow to AlarmLow keeps the deadline
    // already running.
    if (internal_state == ALARM_STATE::Idle) {
      restart_alarm_delay();
    }
    internal_state = target;
    // Before the deadline, nothing is offered, except a warn state with equal limits, which shows
    // immediately while its alarm is delayed.
    if (utility::steady_now() >= delay_deadline) {
      offered = internal_state;
    } else if ((internal_state == ALARM_STATE::WarnLow && low_equal) ||
               (internal_state == ALARM_STATE::WarnHigh && high_equal)) {
      offered = internal_state;
    }
  }

  // Any write during update raises reports_. This comparison separates "just reported" from "not
  // reported this time".
  const std::uint64_t reports_before = reports_;
  if (offered) {
    debouncer.update(*offered);
  }
  // A state reported just now has renewed "State" already; otherwise it is written with its own
  // value. The listeners of the report may have removed it meanwhile.
  if (reports_ == reports_before) {
    if (Var<ALARM_STATE>* written = detail::reach(state)) {
      written->set_value(written->get(), CALLBACK_RESTRAIN::ALL, false);
    }
  }
}

// Returns false without installing anything when there is no bound alarm monitor, no PV, or none
// of the four limits.
bool apply_controlled_function_alarm_monitor_logic(pattern::unit::Function& function,
                                                   std::chrono::milliseconds settle_time) {
  Optional<AlarmMonitor<Value>> monitor_view =
      pattern::make_optional<AlarmMonitor<Value>>(function, ControlFunction<Value>::PATH_ALARM_MONITOR);
  AlarmMonitor<Value>* monitor = detail::reach(monitor_view);
  if (!monitor) {
    return false;
  }
  Optional<Var<Value>> pv = pattern::make_optional<Var<Value>>(function, ControlFunction<Value>::PATH_PV);
  if (!pv.has_value()) {
    return false;
  }
  Optional<Var<Value>> alarm_low = monitor->get_alarm_low();
  Optional<Var<Value>> warn_low = monitor->get_warn_low();
  Optional<Var<Value>> warn_high = monitor->get_warn_high();
  Optional<Var<Value>> alarm_high = monitor->get_alarm_high();
  if (!alarm_low.has_value() && !warn_low.has_value() && !warn_high.has_value() && !alarm_high.has_value()) {
    return false;
  }
  // A monitor without "State" fails here, before anything is installed.
  monitor->get_domain().get_variable(AlarmMonitor<Value>::PATH_ALARM_STATE);

  // The settle time configures the debouncer inside the machine. The limit views are taken from
  // the monitor as it is now.
  auto machine = std::make_shared<AlarmMonitorSM>(settle_time);
  machine->process_value = std::move(pv);
  machine->state = pattern::make_optional<Var<ALARM_STATE>>(*monitor, AlarmMonitor<Value>::PATH_ALARM_STATE);
  machine->alarm_delay = monitor->get_alarm_delay();
  machine->alarm_low = std::move(alarm_low);
  machine->warn_low = std::move(warn_low);
  machine->warn_high = std::move(warn_high);
  machine->alarm_high = std::move(alarm_high);

  // The reference points into the machine. The lambda holds the machine through its shared
  // pointer, so the machine lives while the listener exists.
  Var<Value>& watched = *machine->process_value;
  return watched.insert_on_changed(LISTENER_NAME, [machine](const Var<Value>&, const Value&) {
    // Held here: a listener of "State" may withdraw this one while it runs.
    const std::shared_ptr<AlarmMonitorSM> held = machine;
    held->evaluate();
  });
}

// Looks PV up again and gives false when PV is absent or no listener of this name was removed.
bool withdraw_controlled_function_alarm_monitor_logic(pattern::unit::Function& function) {
  Optional<Var<Value>> pv = pattern::make_optional<Var<Value>>(function, ControlFunction<Value>::PATH_PV);
  Var<Value>* bound = detail::reach(pv);
  return bound ? bound->remove_on_changed(LISTENER_NAME) : false;
}

} // namespace kx::information_model::logic
