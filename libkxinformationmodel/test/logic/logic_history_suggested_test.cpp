/*
 * Checks apply_history_suggested_logic, which sets the history kind historySuggested on a
 * function's key variables: "PV" and "SP" for timers and control functions, "State" for the lid
 * function, and nothing for the multi-modal and plain functions tested. marked() reads the marks
 * back from the document that test::document_of builds for the HISTORY_KIND property. Applying
 * again gives the same marks. An existing kind is overwritten without a notification, hook call or
 * timestamp change. A missing mandatory child throws PathNotFoundException after earlier marks are
 * already stored.
 */
#include "kx/information_model/logic/history_suggested_logic.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../pattern_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/unit/alarm_monitor.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/lid_door_function.hpp"
#include "kx/information_model/pattern/unit/multi_modal_control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/serialization/properties.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "logic_test_support.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::unit::AlarmMonitor;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::LidDoorFunction;
using pattern::unit::MultiModalControlFunction;
using pattern::unit::TimerFunction;
using serialization::PROPERTIES;
using symbol_list::HISTORY_KIND;

/// The paths of the subtree's variables that carry a history kind, with that kind.
std::set<std::string> marked(const Domain& domain) {
  // Each entry becomes "<path> <kind>", e.g. "/PV historySuggested", so one set comparison checks
  // both which variables are marked and with what kind.
  std::set<std::string> result;
  const nlohmann::json document = test::document_of(domain, PROPERTIES::HISTORY_KIND);
  for (const auto& [path, entry] : document.items()) {
    // Variables without a kind have no such key or a null one and are left out, so an unmarked
    // function yields an empty set.
    if (entry.contains("history_kind") && !entry["history_kind"].is_null()) {
      result.insert(path + " " + entry["history_kind"].get<std::string>());
    }
  }
  return result;
}

TEST(HistorySuggestedLogicTest, MarksTheKeyVariablesOfEachKind) {
  TimerFunction timer("Timer");
  ControlFunction<double> control("Temperature");
  control.set_sp(37.0);
  // The alarm monitor and its high limit show that variables beyond PV and SP get no mark: the
  // expected set for control lists only those two.
  AlarmMonitor<double> monitor = control.get_alarm_monitor().get_or_create();
  monitor.set_alarm_high(45.0);
  ControlFunction<double> without_sp("Speed");
  LidDoorFunction lid("Lid");
  lid.set_opened_duration(Duration(5));
  // The lid's opened duration and "Opened" alarm monitor likewise stay unmarked; only "/State" is
  // expected.
  lid.get_alarms().put_alarm_monitor("Opened", AlarmMonitor<Duration>());
  MultiModalControlFunction multi_modal("Mixing");
  multi_modal.get_modes().put_mode("RPM", ControlFunction<double>("RPM"));
  Function plain("Plain");
  plain.set_enabled(true);

  struct Case {
    Function function;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {timer, {"/PV historySuggested", "/SP historySuggested"}},
      {control, {"/PV historySuggested", "/SP historySuggested"}},
      {without_sp, {"/PV historySuggested"}},
      {lid, {"/State historySuggested"}},
      // Modes and sub-functions are marked only when the logic is applied to them.
      {multi_modal, {}},
      {plain, {}},
  };
  for (const Case& c : cases) {
    Function function = c.function;
    SCOPED_TRACE(function.get_item_name().get());
    // True even for the multi-modal and plain functions that end up with no marks.
    EXPECT_TRUE(apply_history_suggested_logic(function));
    EXPECT_EQ(marked(function.get_domain()), c.expected);
    // Applying again leaves the same result.
    EXPECT_TRUE(apply_history_suggested_logic(function));
    EXPECT_EQ(marked(function.get_domain()), c.expected);
  }
  // The logic marks only what exists; it adds no optional child.
  EXPECT_FALSE(without_sp.get_sp().has_value()) << "the set point is never created";
}

TEST(HistorySuggestedLogicTest, StoresOnlyTheProperty) {
  ControlFunction<double> control("Temperature");
  control.set_sp(37.0);
  // A different kind stored beforehand, to show the logic replaces it rather than skipping
  // variables that are already marked.
  control.get_sp()->set_history_kind(HISTORY_KIND::historyAvailable);
  Variable& pv = control.get_pv().get_variable();
  test::NotificationCounter notified(pv);
  bool hooked = false;
  pv.set_on_change([&hooked](Variable&, Value&) { hooked = true; });
  const auto stamp = pv.get_timestamp();
  const auto modified = pv.get_modified_timestamp();

  // Apart from the property, nothing observable may change: no notification, no on-change hook
  // call, no timestamp and no value.
  apply_history_suggested_logic(control);
  EXPECT_EQ(control.get_sp()->get_history_kind(), HISTORY_KIND::historySuggested) << "overwritten";
  EXPECT_EQ(notified.take(), 0);
  EXPECT_FALSE(hooked);
  EXPECT_EQ(pv.get_timestamp(), stamp);
  EXPECT_EQ(pv.get_modified_timestamp(), modified);
  EXPECT_EQ(control.get_pv().get(), 0.0);
}

TEST(HistorySuggestedLogicTest, MissingMandatoryChildFailsAndKeepsEarlierMarks) {
  TimerFunction timer("Timer");
  timer->remove_variable(TimerFunction::PATH_SP);
  EXPECT_THROW(apply_history_suggested_logic(timer), PathNotFoundException);
  // PV was marked before SP was found missing, and that mark stays: a failure does not undo
  // earlier marks.
  EXPECT_EQ(marked(timer.get_domain()), std::set<std::string>{"/PV historySuggested"});

  ControlFunction<double> control("Temperature");
  // Unlike SP, which a control function may lack (the without_sp case), PV is mandatory and its
  // absence throws.
  control->remove_variable(ControlFunction<double>::PATH_PV);
  EXPECT_THROW(apply_history_suggested_logic(control), PathNotFoundException);

  LidDoorFunction lid("Lid");
  lid->remove_variable(LidDoorFunction::PATH_LID_STATE);
  EXPECT_THROW(apply_history_suggested_logic(lid), PathNotFoundException);
}

} // namespace
} // namespace kx::information_model::logic
