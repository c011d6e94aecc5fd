/*
 * Covers how ReadingWriter turns Reading results into model variables and real-time entries. Each
 * reading sets a quality, and a warning is logged only when a failure cause first appears. A
 * proper value updates both the variable and the entry. A failed or non-finite one keeps the
 * variable's last value and withdraws the entry's. ReadingPart, run and read_with wrap reading
 * code, turning exceptions the classifier recognises into failures and letting the rest propagate.
 * Log lines are captured in a ring buffer so the tests can count warnings.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/quantity_binding.hpp"
#include "kx/gateway/reading.hpp"
#include "kx/gateway/real_time_data.hpp"

namespace {

using kx::gateway::Reading;
using kx::gateway::ReadingFailure;
using kx::gateway::ReadingFault;
using kx::gateway::ReadingWriter;
using Quality = kx::information_model::symbol_list::QUALITY;
using Var = kx::information_model::pattern::Var<double>;

// Logs go to a 16-line ring buffer formatted "%l %v", so each line starts with its level name.
// warnings() counts only among the 16 most recent lines.
class ReadingWriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const std::string& line : sink->last_formatted())
      if (line.rfind("warning ", 0) == 0) lines.push_back(line);
    return lines;
  }

  // sink is declared first because members initialise in declaration order: the logger lambda
  // needs sink, and the writer needs log.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  std::shared_ptr<spdlog::logger> log = [this] {
    auto logger = std::make_shared<spdlog::logger>("reading_test", sink);
    logger->set_pattern("%l %v");
    return logger;
  }();
  ReadingWriter writer{log, "device"};
  Var pv{0.0, "PV"};
  kx::gateway::RealTimeDataEntry entry;
};

// What a pass writes, pass after pass: the value, its quality and the warnings so far.
TEST_F(ReadingWriterTest, QualityFollowsEveryReading) {
  // Quality depends on history. A failure with nothing good read yet is badCommFailure; after a
  // good value it is badLastKnownValue and keeps 21.5. A warning appears only when the cause
  // differs from the previous one. NaN and -inf share the cause "not a finite number", so the
  // second brings no warning. A good value resets this, so "time-out" is warned again afterwards.
  const double inf = std::numeric_limits<double>::infinity();
  struct Pass {
    const char* what;
    Reading<double> reading;
    double value;
    Quality quality;
    std::size_t warnings;
  };
  const std::vector<Pass> passes = {
      {"nothing read yet, exchange failed", Reading<double>::failed("time-out"), 0.0, Quality::badCommFailure, 1},
      {"same cause again: no second warning", Reading<double>::failed("time-out"), 0.0, Quality::badCommFailure, 1},
      {"a proper value", 21.5, 21.5, Quality::good, 1},
      {"failed after a good one", Reading<double>::failed("time-out"), 21.5, Quality::badLastKnownValue, 2},
      {"another cause is warned", Reading<double>::failed("wrong kind", ReadingFault::value), 21.5,
       Quality::badLastKnownValue, 3},
      {"NaN", std::nan(""), 21.5, Quality::badLastKnownValue, 4},
      {"NaN again", std::nan(""), 21.5, Quality::badLastKnownValue, 4},
      {"infinity", -inf, 21.5, Quality::badLastKnownValue, 4},
      {"good again", 22.0, 22.0, Quality::good, 4},
      {"the same cause after recovery is warned again", Reading<double>::failed("time-out"), 22.0,
       Quality::badLastKnownValue, 5},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.what);
    const bool proper = pass.quality == Quality::good;
    // write returns true exactly when the pass yields good quality; the identity lambda passes the
    // reading through unchanged.
    EXPECT_EQ(writer.write("Temperature PV", pv, entry, pass.reading, [](double v) { return v; }), proper);
    EXPECT_EQ(pv.get(), pass.value);
    EXPECT_EQ(pv.get_quality(), pass.quality);
    EXPECT_EQ(warnings().size(), pass.warnings);
    // The entry holds only a proper value, never a stale or not-a-number one.
    if (pv.get_quality() == Quality::good) {
      ASSERT_TRUE(entry.value.has_value());
      EXPECT_EQ(std::get<double>(*entry.value), pass.value);
    } else {
      EXPECT_FALSE(entry.value.has_value());
    }
  }
  // Index 3 is the fourth warning, the one from the first NaN.
  EXPECT_EQ(warnings().at(0), "warning Temperature PV: bad value from the device: time-out\n");
  EXPECT_EQ(warnings().at(3), "warning Temperature PV: bad value from the device: not a finite number\n");
}

TEST_F(ReadingWriterTest, ValueFaultWithNothingKnownIsADeviceFailure) {
  // A value fault with no earlier good reading gives badDeviceFailure.
  writer.write("Temperature PV", pv, Reading<double>::failed("missing member", ReadingFault::value));
  EXPECT_EQ(pv.get_quality(), Quality::badDeviceFailure);
  // A new model knows nothing yet.
  writer.write("Temperature PV", pv, Reading<double>(1.0));
  // restart() forgets the good 1.0, so the later time-out is badCommFailure, not
  // badLastKnownValue.
  writer.restart();
  writer.write("Temperature PV", pv, Reading<double>::failed("time-out"));
  EXPECT_EQ(pv.get_quality(), Quality::badCommFailure);
}

TEST_F(ReadingWriterTest, GoodQualityMayBeGiven) {
  // The given quality replaces good for a proper reading.
  writer.write("runtime", pv, Reading<double>(5.0), Quality::uncertain);
  EXPECT_EQ(pv.get_quality(), Quality::uncertain);
}

// A group of writes guarded by the exceptions the family calls failed readings.
std::optional<ReadingFailure> range_errors_are_values(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::range_error& e) {
    return ReadingFailure(e.what(), ReadingFault::value);
  } catch (...) {
    return std::nullopt;
  }
}

TEST_F(ReadingWriterTest, RunMarksTheQuantityOnAClassifiedException) {
  // run calls on_bad only for a classified exception, passing badLastKnownValue and warning once.
  // Unclassified exceptions such as logic_error propagate out of run.
  const auto classify = range_errors_are_values;
  std::optional<Quality> marked;
  const auto on_bad = [&](Quality quality) { marked = quality; };
  writer.run("Speed", [] {}, on_bad, classify);
  EXPECT_FALSE(marked);
  writer.run("Speed", [] { throw std::range_error("99999999999 out of range"); }, on_bad, classify);
  EXPECT_EQ(marked, Quality::badLastKnownValue);
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_THROW(writer.run("Speed", [] { throw std::logic_error("lost"); }, on_bad, classify), std::logic_error);
}

// A quantity's set point and process value through the binding: a bad reading keeps the model's
// value and withdraws the entry's, so that the cloud gets nothing stale.
TEST_F(ReadingWriterTest, BindingWithdrawsTheEntryWhileBad) {
  // Given 37.04 and 36.96, the entry receives 37.0 for both, while the control function keeps the
  // raw values.
  kx::gateway::QuantityBinding binding(kx::information_model::pattern::unit::ControlFunction<double>("Temperature"),
                                       entry, 1);
  EXPECT_TRUE(binding.set_sp(writer, "Temperature SP", 37.04));
  EXPECT_TRUE(binding.set_pv(writer, "Temperature PV", 36.96));
  EXPECT_EQ(std::get<double>(*entry.set_point), 37.0);
  EXPECT_EQ(std::get<double>(*entry.value), 37.0);
  // Cleared here so the later check proves that withdrawing the set point marks metadata changed.
  entry.metadata_changed = false;
  EXPECT_FALSE(binding.set_sp(writer, "Temperature SP", Reading<double>::failed("cut")));
  EXPECT_FALSE(binding.set_pv(writer, "Temperature PV", std::nan("")));
  EXPECT_EQ(binding.function().get_sp()->get(), 37.04);
  EXPECT_EQ(binding.function().get_sp()->get_quality(), Quality::badLastKnownValue);
  EXPECT_EQ(binding.function().get_pv().get(), 36.96);
  EXPECT_EQ(binding.function().get_pv().get_quality(), Quality::badLastKnownValue);
  EXPECT_FALSE(entry.set_point.has_value());
  EXPECT_TRUE(entry.metadata_changed);
  EXPECT_FALSE(entry.value.has_value());
  EXPECT_EQ(warnings().size(), 2u);
}

// A quantity that only a real-time entry shows.
TEST_F(ReadingWriterTest, AnEntryAloneHoldsOnlyProperValues) {
  // Without a variable, a NaN withdraws the entry's value. The repeated NaN adds no warning, and
  // 96.0 restores the entry.
  const auto same = [](double v) { return v; };
  EXPECT_TRUE(writer.write("Block temperature", entry, Reading<double>(95.5), same));
  EXPECT_EQ(std::get<double>(*entry.value), 95.5);
  EXPECT_FALSE(writer.write("Block temperature", entry, Reading<double>(std::nan("")), same));
  EXPECT_FALSE(entry.value.has_value());
  EXPECT_FALSE(writer.write("Block temperature", entry, Reading<double>(std::nan("")), same));
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(writer.write("Block temperature", entry, Reading<double>(96.0), same));
  EXPECT_EQ(std::get<double>(*entry.value), 96.0);
}

// The steps of one part of a pass: the one that fails is warned about, the ones after it are not
// read but marked bad, without warnings of their own; the next pass reads them all again.
TEST_F(ReadingWriterTest, APartEndsAtItsFirstFailedReading) {
  // length_error stands for a failure the family already reported: it is a communication fault
  // with an empty cause, and the table shows it adds no warning.
  const auto classify = [](std::exception_ptr failure) -> std::optional<ReadingFailure> {
    try {
      std::rethrow_exception(failure);
    } catch (const std::range_error& e) {
      return ReadingFailure(e.what(), ReadingFault::value);
    } catch (const std::length_error&) {
      return ReadingFailure("", ReadingFault::communication);  // told by the family itself
    } catch (...) {
      return std::nullopt;
    }
  };
  Var first{0.0, "first"};
  Var second{0.0, "second"};
  Var third{0.0, "third"};
  // Each closure holds a reference to its variable; first, second and third outlive every part
  // built in pass.
  const auto mark = [](Var& variable) { return [&variable](Quality quality) { variable.set_quality(quality); }; };
  std::vector<std::string> read;
  // A new ReadingPart per pass resets ended(), while the writer keeps its memory of past causes
  // across passes.
  const auto pass = [&](const std::function<void()>& middle) {
    read.clear();
    kx::gateway::ReadingPart part(writer, classify);
    part.step("first", [&] { read.push_back("first"); writer.write("first", first, Reading<double>(1.0)); },
              mark(first));
    part.step("second", [&] { read.push_back("second"); middle(); writer.write("second", second, Reading<double>(2.0)); },
              mark(second));
    part.step("third", [&] { read.push_back("third"); writer.write("third", third, Reading<double>(3.0)); },
              mark(third));
    return part.ended();
  };
  // Once second fails, third is not read but marked badLastKnownValue and keeps 3.0 from the
  // earlier pass. first stays good in every pass.
  const struct {
    const char* what;
    std::function<void()> middle;
    bool ended;
    std::vector<std::string> read;
    Quality second;
    Quality third;
    std::size_t warnings;
  } passes[] = {
      {"all read", [] {}, false, {"first", "second", "third"}, Quality::good, Quality::good, 0},
      {"a reply of the wrong kind", [] { throw std::range_error("wrong kind"); }, true, {"first", "second"},
       Quality::badLastKnownValue, Quality::badLastKnownValue, 1},
      {"again: no second warning", [] { throw std::range_error("wrong kind"); }, true, {"first", "second"},
       Quality::badLastKnownValue, Quality::badLastKnownValue, 1},
      {"read well again", [] {}, false, {"first", "second", "third"}, Quality::good, Quality::good, 1},
      {"a failure the family told", [] { throw std::length_error("method missing"); }, true, {"first", "second"},
       Quality::badLastKnownValue, Quality::badLastKnownValue, 1},
  };
  for (const auto& test : passes) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(pass(test.middle), test.ended);
    EXPECT_EQ(read, test.read);
    EXPECT_EQ(first.get_quality(), Quality::good);
    EXPECT_EQ(second.get_quality(), test.second);
    EXPECT_EQ(third.get_quality(), test.third);
    EXPECT_EQ(third.get(), 3.0);
    EXPECT_EQ(warnings().size(), test.warnings);
  }
  EXPECT_EQ(warnings().at(0), "warning second: bad value from the device: wrong kind\n");
  // A value that stands after a proper reading gets its quality back without a write.
  third.set(4.0);
  third.set_quality(Quality::badLastKnownValue);
  // keep restores the given quality without touching the value, which stays 4.0.
  writer.keep("third", Quality::good, third);
  EXPECT_EQ(third.get(), 4.0);
  EXPECT_EQ(third.get_quality(), Quality::good);
  // An exception the classifier does not recognise escapes from step.
  EXPECT_THROW(pass([] { throw std::logic_error("lost"); }), std::logic_error);
}

// A single reading: its value, the failure its classified exception tells, or the exception.
TEST(Reading, ReadWithTurnsClassifiedExceptionsIntoFailures) {
  // read_with returns the value, or a failure with the range_error's message and value fault. An
  // unclassified logic_error is rethrown.
  const Reading<double> read = kx::gateway::read_with([] { return 2.5; }, range_errors_are_values);
  EXPECT_EQ(*read, 2.5);
  const Reading<double> failed = kx::gateway::read_with(
      []() -> double { throw std::range_error("1e999 out of range"); }, range_errors_are_values);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.why().cause, "1e999 out of range");
  EXPECT_EQ(failed.why().fault, ReadingFault::value);
  EXPECT_THROW(kx::gateway::read_with([]() -> double { throw std::logic_error("lost"); }, range_errors_are_values),
               std::logic_error);
}

TEST(Reading, MapKeepsTheFailure) {
  // map applies the function only to a value: 2.0 becomes 20. A failure keeps its cause and fault,
  // and value() on a failed reading throws logic_error.
  EXPECT_EQ(*Reading<double>(2.0).map([](double v) { return static_cast<int>(v * 10); }), 20);
  const Reading<double> failed = Reading<double>::failed("cut", ReadingFault::value);
  const Reading<int> mapped = failed.map([](double v) { return static_cast<int>(v); });
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.why().cause, "cut");
  EXPECT_EQ(mapped.why().fault, ReadingFault::value);
  EXPECT_THROW(failed.value(), std::logic_error);
}

}  // namespace
