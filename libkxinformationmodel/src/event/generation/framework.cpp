/*
 * Gathers the alarm monitors of a control or lid/door function held in a FunctionVariant, each
 * rewrapped as a view over Value so the alarm listeners treat both kinds alike.
 */
#include "framework.hpp"

#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::event::generation::detail {

Monitored monitors_of(FunctionVariant& function) {
  using pattern::unit::AlarmMonitor;
  if (auto* control = std::get_if<pattern::unit::ControlFunction<Value>>(&function)) {
    // A control function has at most one monitor, added only when its AlarmMonitor child is
    // present.
    Monitored result{pattern::unit::Function(control->get_domain()), {}};
    pattern::Optional<AlarmMonitor<Value>> monitor = control->get_alarm_monitor();
    if (AlarmMonitor<Value>* bound = reach(monitor)) {
      result.monitors.emplace_back(bound->get_domain());
    }
    return result;
  }
  // Anything that is not a control function is read as a lid/door function; std::get throws
  // std::bad_variant_access if the variant holds another alternative.
  auto& lid = std::get<pattern::unit::LidDoorFunction>(function);
  Monitored result{pattern::unit::Function(lid.get_domain()), {}};
  for (AlarmMonitor<Duration> monitor : lid.get_alarms()) {
    result.monitors.emplace_back(monitor.get_domain());
  }
  return result;
}

} // namespace kx::information_model::event::generation::detail
