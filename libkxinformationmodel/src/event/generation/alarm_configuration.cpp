/*
 * Registers listeners that turn alarm monitor configuration changes into events: toggling the
 * monitor's enabled flag and changing any of its four limits. Each public raise or withdraw
 * function passes the function variant to detail::any_monitor, which hands the owning Function and
 * its AlarmMonitor to a watcher here. A watcher puts what its handler needs in a shared data
 * object and passes it to detail::insert_settled along with a predicate and an event-building
 * handler. Withdrawing removes the listener by the same key.
 */
#include "kx/information_model/event/generation/alarm_configuration.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::Function;

// Order is alarm low, warn low, warn high, alarm high; registering and withdrawing both walk this
// list, so they touch the same limit variables.
const Path* const LIMITS[] = {&AlarmMonitor<Value>::PATH_ALARM_LOW, &AlarmMonitor<Value>::PATH_WARN_LOW,
                              &AlarmMonitor<Value>::PATH_WARN_HIGH, &AlarmMonitor<Value>::PATH_ALARM_HIGH};

struct EnabledData {
  Function function;
  Var<bool> alarm_enabled;
  detail::BoundChild<bool> function_enabled;
};

// Unlike EnabledData, this keeps the optional limit so the handler can reach the limit again when
// it fires.
struct LimitData {
  Function function;
  Var<bool> alarm_enabled;
  detail::BoundChild<bool> function_enabled;
  Optional<Var<Value>> limit;
};

bool watch_enabled(IEventDAO& dao, const Function& function, AlarmMonitor<Value>& monitor,
                   std::chrono::milliseconds settle) {
  Function viewed(function);
  auto data = std::make_shared<EnabledData>(EnabledData{viewed, monitor.get_enabled(), detail::BoundChild<bool>(viewed.get_enabled())});
  return detail::insert_settled(
      data->alarm_enabled, ON_ALARM_ENABLED_CHANGED, data, settle,
      [](EnabledData& d) { return detail::switched_off(d.function_enabled); },
      [&dao, settle](EnabledData& d, bool, bool enabled) {
        Event event = enabled ? definition::create_event_alarm_enabled(d.function)
                              : definition::create_event_alarm_disabled(d.function);
        detail::hand_over(dao, event, detail::settled_time(d.alarm_enabled, settle));
      });
}

bool watch_limits(IEventDAO& dao, const Function& function, AlarmMonitor<Value>& monitor,
                  std::chrono::milliseconds settle) {
  bool added = false;
  // Limits the monitor lacks are skipped; each present limit gets its own listener under
  // ON_ALARM_BOUND_CHANGED.
  for (const Path* name : LIMITS) {
    Optional<Var<Value>> limit = pattern::make_optional<Var<Value>>(monitor, *name);
    Var<Value>* present = detail::reach(limit);
    if (present == nullptr) {
      continue;
    }
    Var<Value> watched = *present;
    Function viewed(function);
    auto data = std::make_shared<LimitData>(
        LimitData{viewed, monitor.get_enabled(), detail::BoundChild<bool>(pattern::make_optional<Var<bool>>(viewed, Function::PATH_ENABLED)),
                  std::move(limit)});
    added = detail::insert_settled(
                watched, ON_ALARM_BOUND_CHANGED, data, settle,
                [](LimitData& d) { return detail::switched_off(d.function_enabled) || !d.alarm_enabled.get(); },
                [&dao, settle](LimitData& d, const Value& previous, const Value& current) {
                  Var<Value>* changed = detail::reach(d.limit);
                  // If the limit can no longer be reached when the handler runs, no event is
                  // raised.
                  if (changed == nullptr) {
                    return;
                  }
                  Event event = definition::create_event_alarm_bound_changed(
                      d.function, changed->get_variable(), previous, current, changed->get_engineering_unit());
                  detail::hand_over(dao, event, detail::settled_time(*changed, settle));
                }) ||
            added;
  }
  return added;
}

} // namespace

bool raise_event_on_alarm_enabled_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle) {
  return detail::any_monitor(function, [&](Function& owner, AlarmMonitor<Value>& monitor) {
    return watch_enabled(dao, owner, monitor, settle);
  });
}

bool withdraw_event_on_alarm_enabled_changed(FunctionVariant function) {
  return detail::any_monitor(function, [&](Function&, AlarmMonitor<Value>& monitor) {
    return monitor.get_enabled().remove_on_changed(ON_ALARM_ENABLED_CHANGED);
  });
}

bool raise_event_on_alarm_limit_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle) {
  return detail::any_monitor(function, [&](Function& owner, AlarmMonitor<Value>& monitor) {
    return watch_limits(dao, owner, monitor, settle);
  });
}

bool withdraw_event_on_alarm_limit_changed(FunctionVariant function) {
  return detail::any_monitor(function, [&](Function&, AlarmMonitor<Value>& monitor) {
    return withdraw_event_on_alarm_limit_changed(monitor);
  });
}

// Takes the monitor by value and removes the bound listener from every present limit.
bool withdraw_event_on_alarm_limit_changed(AlarmMonitor<Value> monitor) {
  bool removed = false;
  for (const Path* name : LIMITS) {
    Optional<Var<Value>> limit = pattern::make_optional<Var<Value>>(monitor, *name);
    if (Var<Value>* present = detail::reach(limit)) {
      // Same ordering as in watch_limits: every present limit is withdrawn even after one removal
      // returned true.
      removed = withdraw_event_on_alarm_limit_changed(*present) || removed;
    }
  }
  return removed;
}

bool withdraw_event_on_alarm_limit_changed(Var<Value> limit) { return limit.remove_on_changed(ON_ALARM_BOUND_CHANGED); }

} // namespace kx::information_model::event::generation
