/*
 * Models a timer function. The string constructor retags a Function domain TIMER_FUNCTION and
 * creates State, DisplayMode, SP, SPsRecentlyUsed and PV variables. The Domain& constructor wraps
 * an existing domain after checking that type. Getters look the variable up by path on each call,
 * setting SP also drives State, and Cmd is the only optional child.
 */
#include "kx/information_model/pattern/unit/timer_function.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

const Path TimerFunction::PATH_CMD("Cmd");
const Path TimerFunction::PATH_STATE("State");
const Path TimerFunction::PATH_DISPLAY_MODE("DisplayMode");
const Path TimerFunction::PATH_SP("SP");
const Path TimerFunction::PATH_SPS_RECENTLY_USED("SPsRecentlyUsed");
const Path TimerFunction::PATH_PV("PV");

TimerFunction::TimerFunction(std::string item_name) : Function(std::move(item_name)) {
  Domain& domain = get_domain();
  domain.set_pattern_type(pattern_type::TIMER_FUNCTION);
  domain.put_variable(PATH_STATE, Var<symbol_list::STATE>().get_variable(), std::nullopt);
  domain.put_variable(PATH_DISPLAY_MODE, Var<symbol_list::TIMER_DISPLAY_MODE>().get_variable(), std::nullopt);
  domain.put_variable(PATH_SP, Var<Duration>().get_variable(), std::nullopt);
  domain.put_variable(PATH_SPS_RECENTLY_USED, Var<std::vector<Duration>>().get_variable(), std::nullopt);
  domain.put_variable(PATH_PV, Var<Duration>().get_variable(), std::nullopt);
}

TimerFunction::TimerFunction() : TimerFunction(std::string()) {}

TimerFunction::TimerFunction(Domain& domain) : Function(domain) { check_pattern_type(pattern_type::TIMER_FUNCTION); }

Var<symbol_list::STATE> TimerFunction::get_state() { return Var<symbol_list::STATE>(get_domain().get_variable(PATH_STATE)); }

void TimerFunction::set_state(symbol_list::STATE state) { get_state().set(state); }

Var<symbol_list::TIMER_DISPLAY_MODE> TimerFunction::get_display_mode() {
  return Var<symbol_list::TIMER_DISPLAY_MODE>(get_domain().get_variable(PATH_DISPLAY_MODE));
}

void TimerFunction::set_display_mode(symbol_list::TIMER_DISPLAY_MODE mode) { get_display_mode().set(mode); }

Var<Duration> TimerFunction::get_sp() { return Var<Duration>(get_domain().get_variable(PATH_SP)); }

// Duration::max() serves as the no-setpoint value: set_sp(Duration::max()) leaves State Off, while
// any other value, such as 300 s, sets it On. SP is written before State, so both change on each
// call, and a later set_state can still override the derived state.
void TimerFunction::set_sp(Duration sp) {
  get_sp().set(sp);
  set_state(sp == Duration::max() ? symbol_list::STATE::Off : symbol_list::STATE::On);
}

Var<std::vector<Duration>> TimerFunction::get_sps_recently_used() {
  return Var<std::vector<Duration>>(get_domain().get_variable(PATH_SPS_RECENTLY_USED));
}

// Replaces the whole list; no length limit or ordering is applied here.
void TimerFunction::set_sps_recently_used(std::vector<Duration> sps) { get_sps_recently_used().set(std::move(sps)); }

Var<Duration> TimerFunction::get_pv() { return Var<Duration>(get_domain().get_variable(PATH_PV)); }

void TimerFunction::set_pv(Duration pv) { get_pv().set(pv); }

Optional<Var<symbol_list::CMD>> TimerFunction::get_cmd() { return make_optional<Var<symbol_list::CMD>>(*this, PATH_CMD); }

void TimerFunction::set_cmd(std::optional<symbol_list::CMD> cmd) { get_cmd().assign(cmd); }

} // namespace kx::information_model::pattern::unit
