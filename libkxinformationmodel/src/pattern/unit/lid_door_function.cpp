/*
 * Models a lid or door function as a domain subtree and gives typed access to it. The string
 * constructor builds a fresh Function domain, retags it LID_DOOR_FUNCTION and adds a State
 * variable and an Alarms collection. The Domain& constructor only wraps an existing domain and
 * checks its pattern type. Each getter looks its child up again by a fixed relative path and
 * returns a new Var or Alarms view over it, and each setter writes through its getter. Cmd,
 * OpenedDuration and UnlockedDuration are not created by the constructor and are reached through
 * make_optional.
 */
#include "kx/information_model/pattern/unit/lid_door_function.hpp"

#include <utility>

namespace kx::information_model::pattern::unit {

// Child paths are relative to this function's domain; only State and Alarms exist after the string
// constructor runs.
const Path LidDoorFunction::PATH_LID_CMD("Cmd");
const Path LidDoorFunction::PATH_LID_STATE("State");
const Path LidDoorFunction::PATH_OPENED_DURATION("OpenedDuration");
const Path LidDoorFunction::PATH_UNLOCKED_DURATION("UnlockedDuration");
const Path LidDoorFunction::PATH_ALARMS("Alarms");

// Builds a new, empty alarm collection with no description or identity; the collection view is
// rooted at its own domain through ".".
LidDoorFunction::Alarms::Alarms()
    : Pattern(pattern_type::COLLECTION_ALARM_MONITOR, "", std::nullopt), Collection(get_domain(), ".") {}

LidDoorFunction::Alarms::Alarms(Domain& domain)
    : Pattern(domain, pattern_type::COLLECTION_ALARM_MONITOR), Collection(get_domain(), ".") {}

// A static local, so the returned reference stays valid after the call.
const std::optional<pattern_type::PatternType>& LidDoorFunction::Alarms::element_pattern_type() {
  static const std::optional<pattern_type::PatternType> type(pattern_type::ALARM_MONITOR);
  return type;
}

bool LidDoorFunction::Alarms::has_alarm_monitor(const Name& name) const { return has_element(name); }

AlarmMonitor<Duration> LidDoorFunction::Alarms::get_alarm_monitor(const Name& name) { return get_element(name); }

AlarmMonitor<Duration> LidDoorFunction::Alarms::put_alarm_monitor(const Name& name, const AlarmMonitor<Duration>& monitor) {
  return put_element(name, monitor);
}

void LidDoorFunction::Alarms::remove_alarm_monitor(const Name& name) { remove_element(name); }

LidDoorFunction::LidDoorFunction(std::string item_name) : Function(std::move(item_name)) {
  Domain& domain = get_domain();
  // Function's constructor has already made the domain; retagging it here lets a later Domain&
  // wrap of the same domain pass check_pattern_type.
  domain.set_pattern_type(pattern_type::LID_DOOR_FUNCTION);
  domain.put_variable(PATH_LID_STATE, Var<symbol_list::LID_STATE>().get_variable(), std::nullopt);
  domain.put_domain(PATH_ALARMS, Alarms().get_domain(), std::nullopt);
}

LidDoorFunction::LidDoorFunction() : LidDoorFunction(std::string()) {}

LidDoorFunction::LidDoorFunction(Domain& domain) : Function(domain) { check_pattern_type(pattern_type::LID_DOOR_FUNCTION); }

Var<symbol_list::LID_STATE> LidDoorFunction::get_state() {
  return Var<symbol_list::LID_STATE>(get_domain().get_variable(PATH_LID_STATE));
}

void LidDoorFunction::set_state(symbol_list::LID_STATE state) { get_state().set(state); }

LidDoorFunction::Alarms LidDoorFunction::get_alarms() { return Alarms(get_domain().get_domain(PATH_ALARMS)); }

Optional<Var<symbol_list::LID_CMD>> LidDoorFunction::get_cmd() {
  return make_optional<Var<symbol_list::LID_CMD>>(*this, PATH_LID_CMD);
}

void LidDoorFunction::set_cmd(std::optional<symbol_list::LID_CMD> cmd) { get_cmd().assign(cmd); }

Optional<Var<Duration>> LidDoorFunction::get_opened_duration() { return make_optional<Var<Duration>>(*this, PATH_OPENED_DURATION); }

void LidDoorFunction::set_opened_duration(std::optional<Duration> duration) { get_opened_duration().assign(duration); }

Optional<Var<Duration>> LidDoorFunction::get_unlocked_duration() {
  return make_optional<Var<Duration>>(*this, PATH_UNLOCKED_DURATION);
}

void LidDoorFunction::set_unlocked_duration(std::optional<Duration> duration) { get_unlocked_duration().assign(duration); }

} // namespace kx::information_model::pattern::unit

namespace kx::information_model::pattern {
template class Collection<unit::LidDoorFunction::Alarms, unit::AlarmMonitor<Duration>>;
} // namespace kx::information_model::pattern
