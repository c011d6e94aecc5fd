/*
 * Tests Debouncer, which reports a value through its callback only after the value has stayed the
 * candidate for the settle time. The callback receives the previously reported value, empty before
 * the first report. SetUp installs a fake steady clock and TearDown removes it, so at() sets the
 * time each update sees and no test sleeps. recorder() turns every callback into a
 * "reported->settled" string in reports. The tests cover timelines, discarded candidates,
 * comparing values of different kinds, copy assignment, symbol states, callback failures, settle
 * times near the nanosecond limit, and the clock override.
 */
#include "kx/information_model/utility/debouncer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/utility/steady_clock.hpp"

namespace kx::information_model::utility {
namespace {

using std::chrono::milliseconds;

// The filter's time comes from a fake clock that the test moves; no test sleeps.
class DebouncerTest : public ::testing::Test {
protected:
  void SetUp() override {
    set_steady_clock_for_testing([this] { return now; });
  }
  // Passing nullptr returns steady_now to the real clock, as SteadyClockTest checks.
  void TearDown() override { set_steady_clock_for_testing(nullptr); }

  void at(int ms) { now = std::chrono::steady_clock::time_point(milliseconds(ms)); }

  template <typename T>
  typename Debouncer<T>::Callback recorder() {
    return [this](const std::optional<T>& reported, const T& settled) {
      reports.push_back((reported ? describe(*reported) : std::string("none")) + "->" + describe(settled));
    };
  }

  // Only string and int32 values are fed to the filters, so describe handles just those two kinds.
  static std::string describe(const Value& value) {
    return value.get_type_info().get_type() == VALUE_TYPE::STRING ? value.get<std::string>()
                                                                   : std::to_string(value.get<std::int32_t>());
  }
  // States print as their integer, which is why the expected reports below show WarnHigh as 2 and
  // AlarmHigh as 4.
  static std::string describe(symbol_list::ALARM_STATE state) { return std::to_string(static_cast<int>(state)); }

  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> reports;
};

// reports_so_far is the whole expected report list after that step's update, not just the new
// entries.
struct Step {
  int at_ms;
  int value;
  std::vector<std::string> reports_so_far;
};

TEST_F(DebouncerTest, Timelines) {
  struct Timeline {
    const char* name;
    int settle_ms;
    std::vector<Step> steps;
  };
  // Example "a new candidate restarts the time": 5 at 0 is replaced by 6 at 400. At 1200 only 800
  // ms have passed for 6, so 6 is reported at 1400. With settle time zero, each new value is
  // reported on its first update.
  const Timeline timelines[] = {
      {"settle time zero reports at once", 0, {{0, 5, {"none->5"}}, {0, 6, {"none->5", "5->6"}}}},
      {"steady value", 1000,
       {{0, 5, {}}, {400, 5, {}}, {1000, 5, {"none->5"}}, {1200, 5, {"none->5"}}}},
      {"a new candidate restarts the time", 1000,
       {{0, 5, {}}, {400, 6, {}}, {1200, 6, {}}, {1400, 6, {"none->6"}}}},
      // Returning to the reported value keeps the pending candidate 7 with its start at 5000.
      {"after a report", 1000,
       {{0, 5, {}}, {1000, 5, {"none->5"}}, {5000, 7, {"none->5"}}, {5100, 5, {"none->5"}},
        {6000, 7, {"none->5", "5->7"}}}},
  };
  for (const Timeline& timeline : timelines) {
    SCOPED_TRACE(timeline.name);
    reports.clear();
    Debouncer<> filter(recorder<Value>(), milliseconds(timeline.settle_ms));
    for (const Step& step : timeline.steps) {
      at(step.at_ms);
      filter.update(Value(std::int32_t{step.value}));
      EXPECT_EQ(reports, step.reports_so_far) << "at " << step.at_ms;
    }
  }
}

TEST_F(DebouncerTest, ClearedCandidateSettlesAnew) {
  Debouncer<> filter(recorder<Value>(), milliseconds(1000));
  at(0);
  filter.update(Value(std::int32_t{5}));
  at(900);
  filter.discard_candidate();
  // The update after the discard restarts the candidate at 900. At 1500 only 600 ms have passed,
  // so 5 is reported at 1900.
  filter.update(Value(std::int32_t{5}));
  at(1500);
  filter.update(Value(std::int32_t{5}));
  EXPECT_TRUE(reports.empty());
  at(1900);
  filter.update(Value(std::int32_t{5}));
  EXPECT_EQ(reports, std::vector<std::string>{"none->5"});
}

TEST_F(DebouncerTest, ValuesOfOtherKindsAreUnequal) {
  Debouncer<> filter(recorder<Value>(), milliseconds(0));
  at(0);
  filter.update(Value(std::int32_t{5}));
  // With no settle time, each switch between int 5 and "text" is reported, so values of different
  // kinds compare unequal.
  filter.update(Value("text"));
  filter.update(Value(std::int32_t{5}));
  EXPECT_EQ(reports, (std::vector<std::string>{"none->5", "5->text", "text->5"}));

  // A copy carries the state; values of another type are rebuilt, not assigned.
  Debouncer<> copy = filter;
  Debouncer<> other(recorder<Value>(), milliseconds(0));
  other.update(Value("other"));
  // After the assignment, other carries the reported 5 from filter. Updating with 5 reports
  // nothing, and "text" reports as "5->text".
  other = copy;
  reports.clear();
  other.update(Value(std::int32_t{5}));
  other.update(Value("text"));
  EXPECT_EQ(reports, std::vector<std::string>{"5->text"});
}

TEST_F(DebouncerTest, SymbolStates) {
  Debouncer<symbol_list::ALARM_STATE> filter(recorder<symbol_list::ALARM_STATE>(), milliseconds(1000));
  at(0);
  filter.update(symbol_list::ALARM_STATE::WarnHigh);
  // At 999 ms WarnHigh has not settled, and at 1000 it is reported. AlarmHigh becomes the
  // candidate at 1100, WarnHigh at 1200 matches what was reported, and AlarmHigh settles at 2100.
  at(999);
  filter.update(symbol_list::ALARM_STATE::WarnHigh);
  EXPECT_TRUE(reports.empty());
  at(1000);
  filter.update(symbol_list::ALARM_STATE::WarnHigh);
  at(1100);
  filter.update(symbol_list::ALARM_STATE::AlarmHigh);
  at(1200);
  filter.update(symbol_list::ALARM_STATE::WarnHigh);
  at(2100);
  filter.update(symbol_list::ALARM_STATE::AlarmHigh);
  EXPECT_EQ(reports, (std::vector<std::string>{"none->2", "2->4"}))
      << "the candidate kept its start while the reported state returned";
}

TEST_F(DebouncerTest, CallbackFailures) {
  Debouncer<> empty(nullptr, milliseconds(1000));
  at(0);
  EXPECT_NO_THROW(empty.update(Value(std::int32_t{1})));
  at(1000);
  // The first update only starts the candidate. At the settle time, the empty std::function is
  // called and throws std::bad_function_call.
  EXPECT_THROW(empty.update(Value(std::int32_t{1})), std::bad_function_call);

  int calls = 0;
  Debouncer<> failing(
      [&](const std::optional<Value>& reported, const Value&) {
        ++calls;
        EXPECT_FALSE(reported);
        throw std::runtime_error("callback");
      },
      milliseconds(0));
  EXPECT_THROW(failing.update(Value(std::int32_t{1})), std::runtime_error);
  // Because the throwing callback reported nothing, the second update still finds no reported
  // value and calls the callback again.
  EXPECT_THROW(failing.update(Value(std::int32_t{1})), std::runtime_error) << "nothing was reported";
  EXPECT_EQ(calls, 2);
}

TEST_F(DebouncerTest, SettleTimeBeyondTheNanosecondRangeNeverSettles) {
  // One millisecond more than the largest count that fits in int64 nanoseconds. This filter does
  // not report even at time_point::max, while the largest fitting count below does.
  Debouncer<> filter(recorder<Value>(), milliseconds(std::numeric_limits<std::int64_t>::max() / 1000000 + 1));
  at(0);
  filter.update(Value(std::int32_t{1}));
  now = std::chrono::steady_clock::time_point::max();
  filter.update(Value(std::int32_t{1}));
  EXPECT_TRUE(reports.empty());

  Debouncer<> largest(recorder<Value>(), milliseconds(std::numeric_limits<std::int64_t>::max() / 1000000));
  at(0);
  largest.update(Value(std::int32_t{1}));
  now = std::chrono::steady_clock::time_point::max();
  largest.update(Value(std::int32_t{1}));
  EXPECT_EQ(reports, std::vector<std::string>{"none->1"});
}

TEST(SteadyClockTest, ReplacedAndRestored) {
  // The fixed time is one hour after the clock's epoch. After the restore, steady_now must be at
  // least the real time read just before it.
  const auto fixed = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  set_steady_clock_for_testing([&] { return fixed; });
  EXPECT_EQ(steady_now(), fixed);
  set_steady_clock_for_testing(nullptr);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(steady_now(), before);
}

}  // namespace
}  // namespace kx::information_model::utility
