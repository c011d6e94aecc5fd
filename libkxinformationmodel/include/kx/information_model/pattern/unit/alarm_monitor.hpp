/*
 * The AlarmMonitor template wraps a domain of type common.AlarmMonitor. Its new form puts three
 * required variables (flag, state, mode) into a fresh domain, while its view form only checks the
 * domain's type. Required children are read through Var views built anew on each call. The delay
 * and the four limits go through Optional accessors that make_optional builds per call, so each
 * setter creates, writes or removes its child through Optional::assign. The extern declarations
 * below stop including units from instantiating the four listed monitors themselves.
 */
#pragma once

#include <optional>
#include <utility>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::pattern::unit {

/// Watches a value against up to four limits (type common.AlarmMonitor) and shows the limit found
/// violated in "State". T types the limits: a plain type, a symbol list, or Value for whatever
/// the stored limits hold.
template <typename T>
class AlarmMonitor : public Pattern {
public:
  // Defined below for every T; "Mode" has no getter or setter here, so only the new form writes
  // it.
  static const Path PATH_ENABLED;
  static const Path PATH_ALARM_MODE;
  static const Path PATH_ALARM_STATE;
  static const Path PATH_ALARM_DELAY;
  static const Path PATH_ALARM_HIGH;
  static const Path PATH_WARN_HIGH;
  static const Path PATH_WARN_LOW;
  static const Path PATH_ALARM_LOW;

  /// A new monitor: "Enabled" false, "State" Idle, "Mode" Absolute; no limits, no delay.
  AlarmMonitor() : Pattern(pattern_type::ALARM_MONITOR, "", std::nullopt) {
    Domain& domain = get_domain();
    // Put with no order and no notification; the view constructor never checks these three exist,
    // so a viewed domain lacking one only fails when its getter calls get_variable.
    domain.put_variable(PATH_ENABLED, Var<bool>(false, "").get_variable(), std::nullopt);
    domain.put_variable(PATH_ALARM_STATE, Var<symbol_list::ALARM_STATE>().get_variable(), std::nullopt);
    domain.put_variable(PATH_ALARM_MODE, Var<symbol_list::ALARM_MODE>().get_variable(), std::nullopt);
  }
  /// A view; InapplicablePattern unless the type is common.AlarmMonitor or derives from it.
  AlarmMonitor(Domain& domain) : Pattern(domain, pattern_type::ALARM_MONITOR) {}

  // A fresh view each call, so set_enabled writes straight into the stored variable.
  Var<bool> get_enabled() { return Var<bool>(get_domain().get_variable(PATH_ENABLED)); }
  void set_enabled(bool enabled) { get_enabled().set(enabled); }
  Var<symbol_list::ALARM_STATE> get_alarm_state() {
    return Var<symbol_list::ALARM_STATE>(get_domain().get_variable(PATH_ALARM_STATE));
  }
  void set_alarm_state(symbol_list::ALARM_STATE state) { get_alarm_state().set(state); }

  // Throws std::bad_weak_ptr when no shared pointer holds this monitor's domain, because
  // make_optional locks it.
  Optional<Var<Duration>> get_alarm_delay() { return make_optional<Var<Duration>>(*this, PATH_ALARM_DELAY); }
  void set_alarm_delay(std::optional<Duration> delay) { get_alarm_delay().assign(delay); }
  Optional<Var<T>> get_alarm_low() { return make_optional<Var<T>>(*this, PATH_ALARM_LOW); }
  // For example, with "AlarmLow" absent, set_alarm_low(5.0) creates it holding 5.0 without
  // notification; when present, the value is set with hooks and listeners; std::nullopt removes a
  // present child and does nothing otherwise.
  void set_alarm_low(std::optional<T> limit) { get_alarm_low().assign(limit); }
  Optional<Var<T>> get_warn_low() { return make_optional<Var<T>>(*this, PATH_WARN_LOW); }
  void set_warn_low(std::optional<T> limit) { get_warn_low().assign(limit); }
  Optional<Var<T>> get_warn_high() { return make_optional<Var<T>>(*this, PATH_WARN_HIGH); }
  void set_warn_high(std::optional<T> limit) { get_warn_high().assign(limit); }
  // With T = Value, setting a present limit to a value of another stored type throws
  // BadValueTypeException.
  Optional<Var<T>> get_alarm_high() { return make_optional<Var<T>>(*this, PATH_ALARM_HIGH); }
  void set_alarm_high(std::optional<T> limit) { get_alarm_high().assign(limit); }
};

template <typename T>
const Path AlarmMonitor<T>::PATH_ENABLED("Enabled");
template <typename T>
const Path AlarmMonitor<T>::PATH_ALARM_MODE("Mode");
template <typename T>
const Path AlarmMonitor<T>::PATH_ALARM_STATE("State");
template <typename T>
const Path AlarmMonitor<T>::PATH_ALARM_DELAY("AlarmDelay");
template <typename T>
const Path AlarmMonitor<T>::PATH_ALARM_HIGH("AlarmHigh");
template <typename T>
const Path AlarmMonitor<T>::PATH_WARN_HIGH("WarnHigh");
template <typename T>
const Path AlarmMonitor<T>::PATH_WARN_LOW("WarnLow");
template <typename T>
const Path AlarmMonitor<T>::PATH_ALARM_LOW("AlarmLow");

// Each listed T shares the path constants above.
extern template class AlarmMonitor<Value>;
extern template class AlarmMonitor<double>;
extern template class AlarmMonitor<symbol_list::QUALITATIVE_QUANTIFICATION>;
extern template class AlarmMonitor<Duration>;

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
// Lets other types hold an optional Value-typed monitor as a child without instantiating it here.
extern template class detail::OptionalBase<unit::AlarmMonitor<Value>>;
extern template class Optional<unit::AlarmMonitor<Value>>;
extern template Optional<unit::AlarmMonitor<Value>> make_optional<unit::AlarmMonitor<Value>>(const detail::DomainWrapper&,
                                                                                             Path);
} // namespace kx::information_model::pattern
