/*
 * Checks apply_sps_recently_used_logic, which installs a listener named LISTENER on a function's
 * "SP". Written set points are recorded newest first into the function's "SPsRecentlyUsed" list,
 * and withdraw_sps_recently_used_logic removes the listener. A value is recorded once it has stood
 * for the settle time, counted on the steady clock from its first write. Recording happens only
 * while the unit is not running automatically, the function is not disabled and its "State" is not
 * Off or Error. The list is held to count entries, and a recorded value's earlier copies are
 * removed. The fixture builds a unit with one ControlFunction<double> and an empty list, and
 * write_sp moves a FakeSteadyClock before each write so that times are exact.
 */
#include "kx/information_model/logic/sps_recently_used_logic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../pattern_test_support.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/detail/value_traits.hpp"
#include "kx/information_model/pattern/unit/control_function.hpp"
#include "kx/information_model/pattern/unit/timer_function.hpp"
#include "kx/information_model/pattern/unit/unit.hpp"
#include "kx/information_model/pattern/unit/units.hpp"
#include "kx/information_model/serialization/properties.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/value.hpp"
#include "kx/information_model/utility/duration.hpp"
#include "logic_test_support.hpp"

namespace kx::information_model::logic {
namespace {

using pattern::Var;
using pattern::unit::ControlFunction;
using pattern::unit::Function;
using pattern::unit::Functions;
using pattern::unit::TimerFunction;
using pattern::unit::Unit;
using symbol_list::STATE;
using symbol_list::UNIT_STATE;
using namespace std::chrono_literals;
using Doubles = std::vector<double>;

// Name of the listener on "SP", used to check whether apply installed it and whether a recreated
// "SP" carries it.
const std::string LISTENER = "_SpsRecentlyUsedLogic";

class SpsRecentlyUsedLogicTest : public ::testing::Test {
protected:
  // functions and function are optionals so they can be built in the body from unit once it
  // exists, and replaced by tests that need a fresh function.
  SpsRecentlyUsedLogicTest() : unit("Chamber", "demo", "unit1") {
    functions.emplace(unit.get_functions().get_or_create());
    function.emplace(functions->put_function("Temperature", ControlFunction<double>("Temperature")));
    function->set_sp(20.0);
    put_list(Value(Doubles{}));
  }

  // Replaces the list variable outright, so a test can give it any value, including a list of
  // another type or a value that is no list at all.
  void put_list(Value list) {
    (*function)->put_variable(ControlFunction<double>::PATH_SPS_RECENTLY_USED, Variable(std::move(list), ""),
                              std::nullopt);
  }
  Variable& list_variable() { return (*function)->get_variable(ControlFunction<double>::PATH_SPS_RECENTLY_USED); }
  Doubles list() { return list_variable().get_value().get<Doubles>(); }
  // A count of 10 leaves room in every test that does not exercise trimming.
  bool apply(std::chrono::milliseconds settle, unsigned long count = 10) {
    return apply_sps_recently_used_logic(unit, *function, settle, count);
  }
  // Writes through Var<Value> so any value type reaches "SP". The clock is set first so the
  // listener sees the time at.
  void write_sp(long long at, Value value) {
    clock.at(at);
    Var<Value>((*function)->get_variable(ControlFunction<double>::PATH_SP)).set(std::move(value));
  }

  // Declared first, so the fake clock is in place before the unit and function are built and is
  // the last member destroyed.
  test::FakeSteadyClock clock;
  Unit unit;
  std::optional<Functions> functions;
  std::optional<ControlFunction<double>> function;
};

TEST_F(SpsRecentlyUsedLogicTest, RecordsSetPointsWhileTheUnitIsNotRunningAutomatically) {
  // With a settle time of 0, each allowed write is recorded at once.
  ASSERT_TRUE(apply(0ms));
  write_sp(0, 37.5);
  EXPECT_EQ(list(), (Doubles{37.5}));
  unit.set_unit_state(UNIT_STATE::AutomaticallyRunning);
  // Not recorded: the unit is running automatically.
  write_sp(0, 40.0);
  EXPECT_EQ(list(), (Doubles{37.5}));
  unit.set_unit_state(UNIT_STATE::Idle);
  // The same 40, written again once the unit is Idle, is recorded, giving {40, 37.5}.
  write_sp(0, 40.0);
  EXPECT_EQ(list(), (Doubles{40.0, 37.5}));
}

TEST_F(SpsRecentlyUsedLogicTest, RecordsASetPointThatStayedForTheSettleTime) {
  ASSERT_TRUE(apply(1000ms));
  // Counts writes of the list, so the repeated 37 at 2000, which is already at the head, must not
  // rewrite it.
  test::NotificationCounter recorded(list_variable());
  struct Step {
    long long at;
    double sp;
    Doubles expected;
  };
  // Settle time 1000. 37, first written at 0, is not recorded at 999 but is recorded at 1000. 40
  // at 2100 is replaced by 42 at 2200, which is recorded at 3200 = 2200 + 1000. 40, pending from
  // 4000, survives the write of the already recorded 42 at 4500 and is recorded at 5000.
  const std::vector<Step> steps = {
      {0, 37.0, {}},
      {999, 37.0, {}},
      {1000, 37.0, {37.0}},
      {2000, 37.0, {37.0}},
      // Only the last of quick changes can count, from its first write.
      {2100, 40.0, {37.0}},
      {2200, 42.0, {37.0}},
      {3199, 42.0, {37.0}},
      {3200, 42.0, {42.0, 37.0}},
      // Back to the recorded value: a pending 40 keeps its first time.
      {4000, 40.0, {42.0, 37.0}},
      {4500, 42.0, {42.0, 37.0}},
      {5000, 40.0, {40.0, 42.0, 37.0}},
  };
  int recordings = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    write_sp(step.at, step.sp);
    EXPECT_EQ(list(), step.expected);
    recordings += recorded.take();
  }
  // One list write each for 37, 42 and 40.
  EXPECT_EQ(recordings, 3) << "each value recorded once";
}

TEST_F(SpsRecentlyUsedLogicTest, BlockedWritesDropThePendingSetPoint) {
  struct Block {
    std::string name;
    std::function<void(bool)> set;
  };
  const std::vector<Block> blocks = {
      {"unit running automatically",
       [this](bool on) { unit.set_unit_state(on ? UNIT_STATE::AutomaticallyRunning : UNIT_STATE::Idle); }},
      {"function disabled", [this](bool on) { function->set_enabled(!on); }},
      {"state Off", [this](bool on) { function->set_state(on ? STATE::Off : STATE::On); }},
      {"state Error", [this](bool on) { function->set_state(on ? STATE::Error : STATE::On); }},
  };
  for (const Block& block : blocks) {
    SCOPED_TRACE(block.name);
    // Each gate runs on a fresh unit and function so that no listener or pending value from the
    // previous gate carries over.
    Unit fresh_unit("Chamber", "demo", "unit2");
    Functions fresh_functions = fresh_unit.get_functions().get_or_create();
    unit = fresh_unit;
    function.emplace(fresh_functions.put_function("Temperature", ControlFunction<double>("Temperature")));
    function->set_sp(20.0);
    put_list(Value(Doubles{}));
    block.set(false);
    ASSERT_TRUE(apply(1000ms));
    // 40 is pending from time 0.
    write_sp(0, 40.0);
    block.set(true);
    // 1000 ms have passed, but this write comes while blocked, so nothing is recorded and the
    // pending value is dropped.
    write_sp(1000, 40.0);
    EXPECT_EQ(list(), Doubles{});
    block.set(false);
    // The unchanged set point settles anew from its next write.
    write_sp(1500, 40.0);
    // Only 999 ms since 1500, so nothing yet.
    write_sp(2499, 40.0);
    EXPECT_EQ(list(), Doubles{});
    // 1000 ms after 1500, so 40 is recorded.
    write_sp(2500, 40.0);
    EXPECT_EQ(list(), (Doubles{40.0}));
  }
}

TEST_F(SpsRecentlyUsedLogicTest, ListIsHeldToTheCountNewestFirst) {
  struct Case {
    Doubles before;
    unsigned long count;
    double sp;
    Doubles after;
  };
  // Each row gives the list before, the count, the set point written and the list after. {5,4,3}
  // with count 3 and set point 6 gives {6,5,4}. {5,4,3,5} with set point 5 gives {5,4,3}, so every
  // earlier copy goes, not just one. {7,6} with count 1 and set point 7 gives {7}.
  const std::vector<Case> cases = {
      {{5, 4, 3}, 3, 6, {6, 5, 4}},
      // A full list that holds the set point loses its oldest entry too.
      {{5, 4, 3}, 3, 4, {4, 5}},
      {{5, 4, 3}, 4, 4, {4, 5, 3}},
      {{5, 4, 3, 5}, 10, 5, {5, 4, 3}},
      // A list longer than the count is cut to it, the oldest entries going.
      {{1, 2, 3, 4, 5}, 3, 9, {9, 1, 2}},
      {{1, 2, 3, 4, 5}, 3, 2, {2, 1, 3}},
      {{}, 1, 7, {7}},
      {{7}, 1, 8, {8}},
      {{7, 6}, 1, 7, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.before) + " count " + std::to_string(c.count) + " sp " +
                 std::to_string(c.sp));
    // A repeated apply returns false, so each case first withdraws the listener left by the
    // previous one; on the first pass withdraw just returns false.
    withdraw_sps_recently_used_logic(*function);
    put_list(Value(c.before));
    ASSERT_TRUE(apply(0ms, c.count));
    // Trimming and duplicate removal happen only when a set point is recorded, not on apply.
    EXPECT_EQ(list(), c.before) << "apply writes the list back unchanged";
    write_sp(0, c.sp);
    EXPECT_EQ(list(), c.after);
  }
}

TEST_F(SpsRecentlyUsedLogicTest, EveryElementTypeWithItsOwnEquality) {
  const auto time = [](int seconds) { return TimePoint(std::chrono::seconds(seconds)); };
  struct Case {
    std::string name;
    Value first;
    Value second;
    Value empty;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"boolean", Value(true), Value(false), Value(std::vector<bool>{}), Value(std::vector<bool>{true, false})},
      {"string", Value("b"), Value("a"), Value(std::vector<std::string>{}), Value(std::vector<std::string>{"b", "a"})},
      {"float", Value(1.5f), Value(2.5f), Value(std::vector<float>{}), Value(std::vector<float>{1.5f, 2.5f})},
      {"long", Value(std::int64_t{1}), Value(std::int64_t{2}), Value(std::vector<std::int64_t>{}),
       Value(std::vector<std::int64_t>{1, 2})},
      {"int", Value(std::int32_t{1}), Value(std::int32_t{2}), Value(std::vector<std::int32_t>{}),
       Value(std::vector<std::int32_t>{1, 2})},
      {"short", Value(std::int16_t{1}), Value(std::int16_t{2}), Value(std::vector<std::int16_t>{}),
       Value(std::vector<std::int16_t>{1, 2})},
      {"byte", Value(std::int8_t{1}), Value(std::int8_t{2}), Value(std::vector<std::int8_t>{}),
       Value(std::vector<std::int8_t>{1, 2})},
      {"unsignedLong", Value(std::uint64_t{1}), Value(std::uint64_t{2}), Value(std::vector<std::uint64_t>{}),
       Value(std::vector<std::uint64_t>{1, 2})},
      {"unsignedInt", Value(std::uint32_t{1}), Value(std::uint32_t{2}), Value(std::vector<std::uint32_t>{}),
       Value(std::vector<std::uint32_t>{1, 2})},
      {"unsignedShort", Value(std::uint16_t{1}), Value(std::uint16_t{2}), Value(std::vector<std::uint16_t>{}),
       Value(std::vector<std::uint16_t>{1, 2})},
      {"unsignedByte", Value(std::uint8_t{1}), Value(std::uint8_t{2}), Value(std::vector<std::uint8_t>{}),
       Value(std::vector<std::uint8_t>{1, 2})},
      {"dateTime", Value(time(1)), Value(time(2)), Value(std::vector<TimePoint>{}),
       Value(std::vector<TimePoint>{time(1), time(2)})},
      {"duration", Value(Duration(1)), Value(Duration(2)), Value(std::vector<Duration>{}),
       Value(std::vector<Duration>{Duration(1), Duration(2)})},
      {"path", Value(Path("a/b")), Value(Path("c")), Value(std::vector<Path>{}),
       Value(std::vector<Path>{Path("a/b"), Path("c")})},
      {"symbollist", Value(SymbolInfo(STATE::Error)), Value(SymbolInfo(STATE::On)),
       Value(SymbolInfo(STATE::Off), {}),
       Value(SymbolInfo(STATE::Off), {SymbolInfo(STATE::Error), SymbolInfo(STATE::On)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each type gets its own plain Function, with "SP" and the list put at the paths TimerFunction
    // names.
    Function other = functions->put_function(c.name, Function(c.name));
    other->put_variable(TimerFunction::PATH_SP, Variable(c.first, ""), std::nullopt);
    other->put_variable(TimerFunction::PATH_SPS_RECENTLY_USED, Variable(c.empty, ""), std::nullopt);
    // Settle 0, so each of the four writes below is recorded at once.
    ASSERT_TRUE(apply_sps_recently_used_logic(unit, other, 0ms, 10));
    Var<Value> sp(other->get_variable(TimerFunction::PATH_SP));
    // Recorded in the order second, first, second, first: the earlier copy leaves each time.
    sp.set(c.second);
    sp.set(c.first);
    sp.set(c.second);
    sp.set(c.first);
    // Compared through values_equal because the lists hold different element types; after the four
    // writes the list is {first, second}.
    EXPECT_TRUE(pattern::detail::values_equal(other->get_variable(TimerFunction::PATH_SPS_RECENTLY_USED).get_value(),
                                              c.expected))
        << other->get_variable(TimerFunction::PATH_SPS_RECENTLY_USED).get_value();
  }
}

TEST_F(SpsRecentlyUsedLogicTest, TimerRecordsOnlyWhileItsStateIsOn) {
  TimerFunction timer = functions->put_typed_function<TimerFunction>("Timer", TimerFunction("Timer"));
  ASSERT_TRUE(apply_sps_recently_used_logic(unit, timer, 0ms, 10));
  // "SP" listeners run before set_sp turns "State" on.
  timer.set_sp(Duration(90000));
  // Nothing recorded, although the settle time is 0.
  EXPECT_TRUE(timer.get_sps_recently_used().get().empty());
  // The same value written again, now with "State" On, is recorded.
  timer.set_sp(Duration(90000));
  const nlohmann::json document = test::document_of(timer.get_domain(), serialization::PROPERTIES::VALUE);
  // Duration(90000) serializes as "PT90S", so the list holds just that one entry.
  EXPECT_EQ(document.at("/Functions/Timer/SPsRecentlyUsed").at("value"), nlohmann::json::parse(R"(["PT90S"])"));
}

TEST_F(SpsRecentlyUsedLogicTest, ApplyAndWithdrawReportWhatTheyDid) {
  test::NotificationCounter written(list_variable());
  const auto stamp = list_variable().get_timestamp();
  // Nothing was installed yet, so withdraw reports false.
  EXPECT_FALSE(withdraw_sps_recently_used_logic(*function));
  ASSERT_TRUE(apply(0ms));
  EXPECT_EQ(written.take(), 1) << "the empty list is written back";
  EXPECT_GE(list_variable().get_timestamp(), stamp);
  EXPECT_TRUE(function->get_sp()->has_on_changed(LISTENER));
  // A repeated apply installs nothing and returns false, yet it still writes the list back, as the
  // next line counts.
  EXPECT_FALSE(apply(0ms));
  EXPECT_EQ(written.take(), 1) << "written back again";
  // Withdraw reports true once, then false.
  EXPECT_TRUE(withdraw_sps_recently_used_logic(*function));
  EXPECT_FALSE(withdraw_sps_recently_used_logic(*function));
  write_sp(0, 30.0);
  // With the listener gone, writes are no longer recorded.
  EXPECT_EQ(list(), Doubles{});

  // Without "SP" or without the list: false, nothing written.
  Function bare = functions->put_function("Bare", Function("Bare"));
  bare->put_variable(TimerFunction::PATH_SP, Variable(Value(1.0), ""), std::nullopt);
  // "SP" alone is not enough: false.
  EXPECT_FALSE(apply_sps_recently_used_logic(unit, bare, 0ms, 10));
  bare->remove_variable(TimerFunction::PATH_SP);
  bare->put_variable(TimerFunction::PATH_SPS_RECENTLY_USED, Variable(Value(Doubles{}), ""), std::nullopt);
  test::NotificationCounter bare_written(bare->get_variable(TimerFunction::PATH_SPS_RECENTLY_USED));
  // The list alone is not enough either: false, and the list is not written.
  EXPECT_FALSE(apply_sps_recently_used_logic(unit, bare, 0ms, 10));
  EXPECT_EQ(bare_written.take(), 0);
  EXPECT_FALSE(withdraw_sps_recently_used_logic(bare));
}

TEST_F(SpsRecentlyUsedLogicTest, RefusedApplicationsWriteAndInstallNothing) {
  test::NotificationCounter written(list_variable());
  try {
    // A count of 0 is rejected with std::invalid_argument.
    apply(0ms, 0);
    ADD_FAILURE() << "a count of 0 was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Count must be at least 1.");
  }

  Unit stateless("Other", "demo", "unit3");
  stateless->remove_variable(Unit::PATH_UNIT_STATE);
  // A unit without "UnitState" throws PathNotFoundException.
  EXPECT_THROW(apply_sps_recently_used_logic(stateless, *function, 0ms, 10), PathNotFoundException);
  // Neither refusal above wrote the list.
  EXPECT_EQ(written.take(), 0);

  put_list(Value(7.0));
  // A list variable holding a scalar throws BadValueTypeException.
  EXPECT_THROW(apply(0ms), BadValueTypeException);
  // A Value of no type fails with std::logic_error.
  put_list(Value());
  try {
    apply(0ms);
    ADD_FAILURE() << "a list of type unknown was accepted";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Not implemented");
  }
  // None of the refused applications left a listener on "SP".
  EXPECT_FALSE(function->get_sp()->has_on_changed(LISTENER));
}

TEST_F(SpsRecentlyUsedLogicTest, FailedRecordingReachesTheWriterAndIsRetried) {
  ASSERT_TRUE(apply(0ms));
  // A list of another type than the set point.
  put_list(Value(std::vector<std::int32_t>{}));
  // The listener's failure reaches whoever wrote "SP".
  EXPECT_THROW(write_sp(0, 37.0), BadValueTypeException);
  // "SP" still holds the new value; only the recording failed.
  EXPECT_EQ(function->get_sp()->get(), 37.0);
  put_list(Value(Doubles{}));
  // The same 37 written again is recorded now that the list type matches, so the failed attempt
  // did not count as recorded.
  write_sp(0, 37.0);
  EXPECT_EQ(list(), (Doubles{37.0}));

  // Set points of another list than the recorded symbols, and array set points.
  Function modes = functions->put_function("Modes", Function("Modes"));
  modes->put_variable(TimerFunction::PATH_SP, Variable(Value(SymbolInfo(STATE::On)), ""), std::nullopt);
  modes->put_variable(TimerFunction::PATH_SPS_RECENTLY_USED,
                      Variable(Value(SymbolInfo(UNIT_STATE::Off), std::vector<SymbolInfo>{}), ""), std::nullopt);
  // apply accepts these mismatches; they fail only when a set point is written.
  ASSERT_TRUE(apply_sps_recently_used_logic(unit, modes, 0ms, 10));
  // A STATE symbol cannot be recorded into a list of UNIT_STATE symbols.
  EXPECT_THROW(Var<Value>(modes->get_variable(TimerFunction::PATH_SP)).set(Value(SymbolInfo(STATE::Off))),
               BadValueTypeException);
  Function arrays = functions->put_function("Arrays", Function("Arrays"));
  arrays->put_variable(TimerFunction::PATH_SP, Variable(Value(Doubles{1.0}), ""), std::nullopt);
  arrays->put_variable(TimerFunction::PATH_SPS_RECENTLY_USED, Variable(Value(Doubles{}), ""), std::nullopt);
  ASSERT_TRUE(apply_sps_recently_used_logic(unit, arrays, 0ms, 10));
  // An array set point is not recorded; the write throws.
  EXPECT_THROW(Var<Value>(arrays->get_variable(TimerFunction::PATH_SP)).set(Value(Doubles{2.0})),
               BadValueTypeException);
}

TEST_F(SpsRecentlyUsedLogicTest, RecreatedChildrenAreFollowedAndNeverMakeAWriteThrow) {
  // State On and Enabled true at first, so that the removal and recreation of each below can be
  // seen.
  function->set_state(STATE::On);
  function->set_enabled(true);
  ASSERT_TRUE(apply(0ms));
  write_sp(0, 30.0);
  ASSERT_EQ(list(), (Doubles{30.0}));

  // A removed list records nothing; a new one is recorded into.
  (*function)->remove_variable(ControlFunction<double>::PATH_SPS_RECENTLY_USED);
  // Nothing is recorded, and the write does not fail.
  EXPECT_NO_THROW(write_sp(0, 31.0));
  put_list(Value(Doubles{1.0}));
  write_sp(0, 32.0);
  // The new list's {1.0} is kept and 32 is put in front; 31 was recorded nowhere.
  EXPECT_EQ(list(), (Doubles{32.0, 1.0}));

  // A removed "State" or "Enabled" counts as absent; created anew, each gates again.
  function->set_state(std::nullopt);
  function->set_enabled(std::nullopt);
  EXPECT_NO_THROW(write_sp(0, 33.0));
  // An absent "State" or "Enabled" blocks nothing: 33 is recorded.
  EXPECT_EQ(list(), (Doubles{33.0, 32.0, 1.0}));
  function->set_state(STATE::Off);
  write_sp(0, 34.0);
  function->set_state(STATE::On);
  function->set_enabled(false);
  write_sp(0, 35.0);
  // 34 (State Off) and 35 (disabled) are both refused by the recreated variables.
  EXPECT_EQ(list(), (Doubles{33.0, 32.0, 1.0}));
  function->set_enabled(true);

  // Without "UnitState" nothing is recorded; a new one gates again.
  unit->remove_variable(Unit::PATH_UNIT_STATE);
  // Unlike an absent "State" or "Enabled", an absent "UnitState" blocks recording.
  EXPECT_NO_THROW(write_sp(0, 36.0));
  EXPECT_EQ(list(), (Doubles{33.0, 32.0, 1.0}));
  unit->put_variable(Unit::PATH_UNIT_STATE, Var<UNIT_STATE>(UNIT_STATE::AutomaticallyRunning, "").get_variable(),
                     std::nullopt);
  write_sp(0, 37.0);
  // The recreated "UnitState", set to AutomaticallyRunning, blocks 37.
  EXPECT_EQ(list(), (Doubles{33.0, 32.0, 1.0}));
  unit.set_unit_state(UNIT_STATE::Idle);
  write_sp(0, 37.0);
  // Once Idle, the same 37 written again is recorded.
  EXPECT_EQ(list(), (Doubles{37.0, 33.0, 32.0, 1.0}));

  // "SP" created anew carries no listener.
  (*function)->remove_variable(ControlFunction<double>::PATH_SP);
  function->set_sp(38.0);
  // The listener was on the removed variable and is not moved to the new one.
  EXPECT_FALSE(function->get_sp()->has_on_changed(LISTENER));
  // Nothing to remove, so withdraw reports false.
  EXPECT_FALSE(withdraw_sps_recently_used_logic(*function));
}

} // namespace
} // namespace kx::information_model::logic
