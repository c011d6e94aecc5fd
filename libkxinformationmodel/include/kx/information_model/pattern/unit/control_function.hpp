#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/information_model/pattern/optional.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/function.hpp"
#include "kx/information_model/pattern/var.hpp"
#include "kx/information_model/structure/path.hpp"
#include "kx/information_model/structure/symbol_list.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/duration.hpp"

namespace kx::information_model::pattern::unit {

namespace detail {

/// The accessor type of a list of T: a vector, except for Value, which holds arrays itself.
template <typename T>
struct ListOf {
  using type = std::vector<T>;
};
template <>
struct ListOf<Value> {
  using type = Value;
};

} // namespace detail

/// A function that drives a process value towards a set point (type common.ControlFunction):
/// "PV", and when a caller adds them, "SP", "SPsRecentlyUsed", "AlarmMonitor" and "State". T
/// types the process value, the set point and the monitor's limits.
template <typename T>
class ControlFunction : public Function {
public:
  using List = typename detail::ListOf<T>::type;

  static const Path PATH_PV;
  static const Path PATH_SP;
  static const Path PATH_SPS_RECENTLY_USED;
  static const Path PATH_ALARM_MONITOR;
  static const Path PATH_STATE;

  /// A new function of that item name with "PV" holding T's zero value.
  explicit ControlFunction(std::string item_name) : Function(std::move(item_name)) {
    get_domain().set_pattern_type(pattern_type::CONTROL_FUNCTION);
    get_domain().put_variable(PATH_PV, Var<T>().get_variable(), std::nullopt);
  }
  ControlFunction() : ControlFunction(std::string()) {}
  /// A view; InapplicablePattern naming common.Function for a domain that is no function, naming
  /// common.ControlFunction for a function of another kind.
  ControlFunction(Domain& domain) : Function(domain) { check_pattern_type(pattern_type::CONTROL_FUNCTION); }

  Var<T> get_pv() { return Var<T>(get_domain().get_variable(PATH_PV)); }
  void set_pv(T pv) { get_pv().set(std::move(pv)); }

  Optional<Var<T>> get_sp() { return make_optional<Var<T>>(*this, PATH_SP); }
  void set_sp(std::optional<T> sp) { get_sp().assign(sp); }

  /// Maintained by the recently-used-set-points logic; no setter.
  Optional<Var<List>> get_sps_recently_used() { return make_optional<Var<List>>(*this, PATH_SPS_RECENTLY_USED); }

  /// Added with get_or_create on the returned view; InapplicablePattern for an "AlarmMonitor"
  /// domain of another type.
  Optional<AlarmMonitor<T>> get_alarm_monitor() { return make_optional<AlarmMonitor<T>>(*this, PATH_ALARM_MONITOR); }

  Optional<Var<symbol_list::STATE>> get_state() { return make_optional<Var<symbol_list::STATE>>(*this, PATH_STATE); }
  void set_state(std::optional<symbol_list::STATE> state) { get_state().assign(state); }
};

template <typename T>
const Path ControlFunction<T>::PATH_PV("PV");
template <typename T>
const Path ControlFunction<T>::PATH_SP("SP");
template <typename T>
const Path ControlFunction<T>::PATH_SPS_RECENTLY_USED("SPsRecentlyUsed");
template <typename T>
const Path ControlFunction<T>::PATH_ALARM_MONITOR("AlarmMonitor");
template <typename T>
const Path ControlFunction<T>::PATH_STATE("State");

/// A new control function of that item name with a double "PV" 0.0.
ControlFunction<double> make_function_with_value(std::string item_name);

extern template class ControlFunction<Value>;
extern template class ControlFunction<double>;
extern template class ControlFunction<symbol_list::QUALITATIVE_QUANTIFICATION>;
extern template class ControlFunction<Duration>;

} // namespace kx::information_model::pattern::unit
