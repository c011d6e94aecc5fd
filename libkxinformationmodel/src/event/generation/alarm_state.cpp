/*
 * Turns alarm state changes of an alarm monitor into process value events stored through an event
 * DAO. Registration builds a shared Data holding the function, the monitor's enabled flag, its
 * state and all four limits. It installs a settled listener on the state under
 * ON_ALARM_STATE_CHANGED, which the withdraw function removes. When the listener fires, event_of
 * picks the event for the settled state and attaches the matching limit's value and unit where
 * that limit exists.
 */
#include "kx/information_model/event/generation/alarm_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework.hpp"
#include "kx/information_model/event/definition/event_definitions.hpp"

namespace kx::information_model::event::generation {
namespace {

using pattern::Optional;
using pattern::Var;
using pattern::unit::AlarmMonitor;
using pattern::unit::Function;
using symbol_list::ALARM_STATE;

struct Data {
  Function function;
  Var<bool> monitor_enabled;
  Var<ALARM_STATE> state;
  detail::BoundChild<bool> function_enabled;
  Optional<Var<Value>> alarm_low;
  Optional<Var<Value>> warn_low;
  Optional<Var<Value>> warn_high;
  Optional<Var<Value>> alarm_high;
};

// A missing limit yields no value and an empty unit, so the event is still created, just without
// limit details.
std::optional<Value> value_of(Var<Value>* limit) {
  return limit != nullptr ? std::optional<Value>(limit->get()) : std::nullopt;
}

std::string unit_of(Var<Value>* limit) { return limit != nullptr ? limit->get_engineering_unit() : std::string(); }

using Create = Event (*)(Function&, const std::optional<Value>&, const std::string&);

/// The event of a warning state: that of the warning limit, or that of the alert limit with the
/// priority Warn when both limits are present and equal.
Event warning_event(Function& function, Optional<Var<Value>>& warn, Optional<Var<Value>>& alarm, Create create_warn,
                    Create create_alarm) {
  Var<Value>* warn_limit = detail::reach(warn);
  if (warn_limit != nullptr && warn == alarm) {
    Var<Value>* alarm_limit = detail::reach(alarm);
    Event event = create_alarm(function, value_of(alarm_limit), unit_of(alarm_limit));
    event.priority = symbol_list::PRIORITY::Warn;
    return event;
  }
  return create_warn(function, value_of(warn_limit), unit_of(warn_limit));
}

// Idle maps to a value good event and the warn states go through warning_event; any state not
// handled below returns nullopt and produces no event.
std::optional<Event> event_of(Data& data, ALARM_STATE state) {
  namespace def = definition;
  switch (state) {
  case ALARM_STATE::Idle:
    return def::create_event_pv_value_good(data.function);
  case ALARM_STATE::WarnLow:
    return warning_event(data.function, data.warn_low, data.alarm_low, &def::create_event_pv_below_warn_limit,
                         &def::create_event_pv_below_alarm_limit);
  case ALARM_STATE::WarnHigh:
    return warning_event(data.function, data.warn_high, data.alarm_high, &def::create_event_pv_above_warn_limit,
                         &def::create_event_pv_above_alarm_limit);
  // Alarm states always describe their own alarm limit, even when a warning limit has the same
  // value.
  case ALARM_STATE::AlarmLow: {
    Var<Value>* limit = detail::reach(data.alarm_low);
    return def::create_event_pv_below_alarm_limit(data.function, value_of(limit), unit_of(limit));
  }
  case ALARM_STATE::AlarmHigh: {
    Var<Value>* limit = detail::reach(data.alarm_high);
    return def::create_event_pv_above_alarm_limit(data.function, value_of(limit), unit_of(limit));
  }
  }
  return std::nullopt;
}

bool watch(IEventDAO& dao, const Function& function, AlarmMonitor<Value>& monitor, std::chrono::milliseconds settle) {
  Function viewed(function);
  auto data = std::make_shared<Data>(Data{viewed, monitor.get_enabled(), monitor.get_alarm_state(), detail::BoundChild<bool>(viewed.get_enabled()),
                                          monitor.get_alarm_low(), monitor.get_warn_low(), monitor.get_warn_high(),
                                          monitor.get_alarm_high()});
  Var<ALARM_STATE> state = data->state;
  return detail::insert_settled(
      state, ON_ALARM_STATE_CHANGED, data, settle,
      [](Data& d) { return detail::switched_off(d.function_enabled) || !d.monitor_enabled.get(); },
      [&dao, settle](Data& d, ALARM_STATE, ALARM_STATE settled) {
        if (std::optional<Event> event = event_of(d, settled)) {
          // The event time comes from detail::settled_time on the state variable, using the same
          // settle interval as the registration.
          detail::hand_over(dao, *event, detail::settled_time(d.state, settle));
        }
      });
}

} // namespace

bool raise_event_on_alarm_state_changed(IEventDAO& dao, FunctionVariant function, std::chrono::milliseconds settle) {
  return detail::any_monitor(function, [&](Function& owner, AlarmMonitor<Value>& monitor) {
    return watch(dao, owner, monitor, settle);
  });
}

bool withdraw_event_on_alarm_state_changed(FunctionVariant function) {
  return detail::any_monitor(function, [&](Function&, AlarmMonitor<Value>& monitor) {
    return monitor.get_alarm_state().remove_on_changed(ON_ALARM_STATE_CHANGED);
  });
}

} // namespace kx::information_model::event::generation
