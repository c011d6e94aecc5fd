/*
 * Tests ISO 8601 conversion in both directions for nanosecond TimePoints and millisecond
 * Durations, plus the prettified duration text and the fraction-digit helper. Writing a time point
 * keeps whole milliseconds, floored toward earlier time. Reading takes a fixed date-time layout
 * with an optional fraction and a Z or signed offset, and keeps microseconds. It refuses results
 * outside the 64-bit nanosecond range and texts longer than 4096 characters. Duration reading
 * saturates at the Duration limits instead of wrapping, and the round-trip tests pin down how
 * these rules combine.
 */
#include "kx/information_model/utility/iso8601.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kx/testsupport/error_text.hpp"

namespace kx::information_model {
namespace {

// The ends of the signed 64-bit range, used both as nanosecond time points and as millisecond
// durations.
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

// Turns a raw nanosecond count since the epoch into a TimePoint.
TimePoint at(std::int64_t nanoseconds) { return TimePoint(std::chrono::nanoseconds(nanoseconds)); }

using kx::testsupport::error_of;

TEST(Iso8601DateTimeTest, Writing) {
  // Milliseconds are floored toward earlier time. -1500000000 ns is 1.5 s before the epoch and
  // gives 23:59:58.500, -1 ns gives .999 rather than .000, and 999999 ns is still .000.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1600000000123456789, "2020-09-13T12:26:40.123Z"},  // cut, not rounded
      {-1500000000, "1969-12-31T23:59:58.500Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {999999, "1970-01-01T00:00:00.000Z"},
      {MAX, "2262-04-11T23:47:16.854Z"},
      {MIN, "1677-09-21T00:12:43.145Z"},
  };
  // to_iso8601_string and the stream operator must give the same text for each case.
  for (const auto& [ticks, text] : cases) {
    SCOPED_TRACE(ticks);
    EXPECT_EQ(to_iso8601_string(at(ticks)), text);
    std::ostringstream os;
    os << at(ticks);
    EXPECT_EQ(os.str(), text);
  }
}

TEST(Iso8601DateTimeTest, Reading) {
  // Reading keeps microseconds and drops further digits, so .123456789 gives ...123456000 ns. The
  // zone offset is subtracted, so 14:26:40+02:00 and 10:56:40-01:30 are both 12:26:40Z. Leading
  // blanks, a blank before Z and text after the zone are accepted. 31 February, second 60 and an
  // offset of +99:99 are not refused but carried into the next fields.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2020-09-13T12:26:40Z", 1600000000000000000},
      {"2020-09-13T14:26:40+02:00", 1600000000000000000},
      {"2020-09-13T10:26:40-02", 1600000000000000000},
      {"2020-09-13T10:56:40-01:30", 1600000000000000000},
      {"  2020-09-13T12:26:40Z more text", 1600000000000000000},
      {"2020-09-13T12:26:40 Z", 1600000000000000000},
      {"2020-09-13T12:26:40.5Z", 1600000000500000000},
      {"2020-09-13T12:26:40.123456789Z", 1600000000123456000},
      {"2020-09-13T12:26:40.5+01:00", 1599996400500000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1000000},
      {"2021-02-31T00:00:00Z", 1614729600000000000},  // carried over to 3 March
      {"2020-09-13T12:26:60Z", 1600000020000000000},  // the first second of the next minute
      {"2020-09-13T12:26:40+99:99", 1600000000000000000 - 99 * 3600000000000 - 99 * 60000000000},
      {"2262-04-11T23:47:16.854775Z", 9223372036854775000},
      {"1677-09-21T00:12:43.145225Z", -9223372036854775000},
  };
  for (const auto& [text, ticks] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(date_time_from_iso8601_string(text).time_since_epoch().count(), ticks);
  }
}

TEST(Iso8601DateTimeTest, ReadingFailures) {
  // A missing zone, a missing time, a field out of range or a blank instead of T gives the general
  // message. A malformed fraction or zone gives the second one: no colon in the offset, a dot
  // without digits, no zone after the fraction, lower-case z, or a second Z. The last range case
  // is 23:47:17Z once its offset is applied, so the range is checked after the offset.
  const std::pair<std::string, const char*> cases[] = {
      {"2020-09-13T12:26:40", "Unknown ISO8601 time point."},
      {"2020-09-13T12:26:40   ", "Unknown ISO8601 time point."},
      {"2020-09-13", "Unknown ISO8601 time point."},
      {"", "Unknown ISO8601 time point."},
      {"2020-13-13T12:26:40Z", "Unknown ISO8601 time point."},
      {"2020-09-13T24:00:00Z", "Unknown ISO8601 time point."},
      {"2020-09-13 12:26:40Z", "Unknown ISO8601 time point."},
      {"2020-09-13T12:26:40+0200", "Wrong decimal fraction or time zone."},
      {"2020-09-13T12:26:40.Z", "Wrong decimal fraction or time zone."},
      {"2020-09-13T12:26:40.5", "Wrong decimal fraction or time zone."},
      {"2020-09-13T12:26:40z", "Wrong decimal fraction or time zone."},
      {"2020-09-13T12:26:40ZZ", "Wrong decimal fraction or time zone."},
      // Outside the nanosecond range: refused instead of wrapping around.
      {"2262-04-11T23:47:17Z", "Unknown ISO8601 time point."},
      {"9999-12-31T23:59:59Z", "Unknown ISO8601 time point."},
      {"1677-09-21T00:12:43Z", "Unknown ISO8601 time point."},
      {"0000-01-01T00:00:00Z", "Unknown ISO8601 time point."},
      {"2262-04-11T22:47:17-01:00", "Unknown ISO8601 time point."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Structured bindings cannot be captured by lambdas before C++20, so the text is copied in by
    // an init-capture.
    EXPECT_EQ(error_of<std::invalid_argument>([&, text = text] { date_time_from_iso8601_string(text); }), message);
  }
}

TEST(Iso8601DateTimeTest, HugeTextsAreRefused) {
  // Both 100000-character inputs are refused with the general message, so the length limit counts
  // fraction digits and leading blanks alike.
  const std::string fraction = "2020-09-13T12:26:40." + std::string(100000, '5') + "Z";
  EXPECT_EQ(error_of<std::invalid_argument>([&] { date_time_from_iso8601_string(fraction); }), "Unknown ISO8601 time point.");
  const std::string blanks = std::string(100000, ' ') + "2020-09-13T12:26:40Z";
  EXPECT_EQ(error_of<std::invalid_argument>([&] { date_time_from_iso8601_string(blanks); }), "Unknown ISO8601 time point.");
  // The longest accepted text still works.
  const std::string longest = "2020-09-13T12:26:40." + std::string(4096 - 21, '5') + "Z";
  ASSERT_EQ(longest.size(), 4096u);
  EXPECT_EQ(date_time_from_iso8601_string(longest).time_since_epoch().count(), 1600000000555555000);
}

TEST(Iso8601DateTimeTest, WrittenTextReadsBackToTheMillisecond) {
  const std::int64_t cases[] = {0, 1, -1, 1600000000123456789, -1500000000, -1500000001, MAX, MIN + 1000000};
  for (std::int64_t ticks : cases) {
    SCOPED_TRACE(ticks);
    // Floors to a whole millisecond even for negatives. For -1500000001 the division truncates to
    // -1500, giving -1500000000, and the negative remainder moves it one more millisecond down to
    // -1501000000, which is what the written text reads back as.
    const std::int64_t floored = ticks / 1000000 * 1000000 - (ticks % 1000000 < 0 ? 1000000 : 0);
    EXPECT_EQ(date_time_from_iso8601_string(to_iso8601_string(at(ticks))).time_since_epoch().count(), floored);
  }
  // The first millisecond of the range is written floored to just below the range and still
  // reads back, as the earliest time point; below that millisecond the range ends.
  for (std::int64_t ticks : {MIN, MIN + 224191, MIN + 224192}) {
    SCOPED_TRACE(ticks);
    EXPECT_EQ(to_iso8601_string(at(ticks)), "1677-09-21T00:12:43.145Z");
    EXPECT_EQ(date_time_from_iso8601_string(to_iso8601_string(at(ticks))).time_since_epoch().count(), MIN);
  }
  // .1459 reads as 900000 ns above the floored .145, that is -9223372036854100000, or MIN +
  // 675808. .145225 gives MIN + 808, and .144224 lies below MIN and is refused.
  EXPECT_EQ(date_time_from_iso8601_string("1677-09-21T00:12:43.1459Z").time_since_epoch().count(), MIN + 675808);
  EXPECT_EQ(date_time_from_iso8601_string("1677-09-21T00:12:43.145225Z").time_since_epoch().count(), MIN + 808);
  EXPECT_EQ(error_of<std::invalid_argument>([] { date_time_from_iso8601_string("1677-09-21T00:12:43.144224Z"); }),
            "Unknown ISO8601 time point.");
}

TEST(Iso8601DurationTest, Writing) {
  // Durations are milliseconds written as seconds. Three decimals appear only when a fraction
  // remains (1500 gives PT1.500S, 5000 gives PT5S). Hours and minutes are never used, even for
  // 3600000, and a minus sign goes before the P.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "PT0S"},          {1, "PT0.001S"},        {1500, "PT1.500S"},
      {-250, "-PT0.250S"},  {3600000, "PT3600S"},   {5000, "PT5S"},
      {-1000, "-PT1S"},     {MAX, "PT9223372036854775.807S"}, {MIN, "-PT9223372036854775.808S"},
  };
  for (const auto& [count, text] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(to_iso8601_string(Duration(count)), text);
  }
}

TEST(Iso8601DurationTest, Prettified) {
  // Prettified text rounds to the nearest second: 59499 gives 0:59 and 59500 gives 1:00. It
  // switches to hours once the rounded value reaches 3600 s, so 3599600 gives 1:00 h. Hours are
  // not folded into days (90061000 gives 25:01:01 h), -400 rounds to zero but keeps its sign, and
  // only the maximum is written as infinite.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0:00 min"},        {5000, "0:05 min"},       {59499, "0:59 min"},   {59500, "1:00 min"},
      {90000, "1:30 min"},    {3599000, "59:59 min"},   {3599600, "1:00 h"},   {3600000, "1:00 h"},
      {3661000, "1:01:01 h"}, {5400000, "1:30 h"},      {90061000, "25:01:01 h"}, {-90000, "-1:30 min"},
      {-400, "-0:00 min"},    {MAX, "infinite"},
  };
  for (const auto& [count, text] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(to_prettified_string(Duration(count)), text);
    std::ostringstream os;
    os << Duration(count);
    EXPECT_EQ(os.str(), text);
  }
  // Duration::min() gets no special text and is written as a plain count of hours.
  EXPECT_EQ(to_prettified_string(Duration::min()), "-2562047788015:12:56 h");
}

TEST(Iso8601DurationTest, Reading) {
  // Hours, minutes and seconds add up (PT1H2M3.004S is 3723004 ms) and may exceed their usual
  // ranges (PT90M). Digits below a millisecond are cut toward zero, so PT0.0005S gives 0 and
  // -PT0.0015S gives -1. Values too large for a Duration, alone or summed, saturate at MAX or MIN.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"PT1H30M", 5400000},
      {"PT1.5S", 1500},
      {"-PT0.25S", -250},
      {"PT90M", 5400000},
      {"PT0.0005S", 0},
      {"-PT0.0015S", -1},
      {"PT1H", 3600000},
      {"PT1H2M3.004S", 3723004},
      {"PT0000000000000000000001S", 1000},
      {"PT99999999999999999999S", MAX},
      {"-PT99999999999999999999H", MIN},
      // Each part fits 64 bits but the sum in microseconds does not: saturated, not wrapped.
      {"PT9999999999999H", MAX},
      {"-PT9999999999999H", MIN},
      {"PT2562047788H1M", MAX},
      {"PT9223372036854775.807S", MAX},
      {"-PT9223372036854775.808S", MIN},
      {"PT9223372036854.775S", 9223372036854775},
  };
  for (const auto& [text, count] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration_from_iso8601_string(text).count(), count);
  }
}

TEST(Iso8601DurationTest, ReadingFailures) {
  // Only a time part is read. Each of these is refused: day, year and week parts, fractions on
  // hours or minutes, parts out of H-M-S order, empty parts, lower case, surrounding blanks, and
  // explicit signs before the P or inside.
  const std::string cases[] = {"P1D",  "P1Y",     "P1W",       "P",     "PT",     "pt1s", "PT1M30",
                               "PT1H30S5M", "PT.5S", "PT1.S", "PT1.5H", "PT1.5M", "", "PT1S ",
                               " PT1S", "+PT1S",  "PT-1S",     "P1DT1H", "PTS"};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { duration_from_iso8601_string(text); }), "Unknown ISO8601 duration.");
  }
  // A hundred thousand nines are refused with the same message, unlike the twenty nines above,
  // which saturate at MAX.
  const std::string huge = "PT" + std::string(100000, '9') + "S";
  EXPECT_EQ(error_of<std::invalid_argument>([&] { duration_from_iso8601_string(huge); }), "Unknown ISO8601 duration.");
  const std::string huge_garbage = "P" + std::string(100000, 'T');
  EXPECT_EQ(error_of<std::invalid_argument>([&] { duration_from_iso8601_string(huge_garbage); }), "Unknown ISO8601 duration.");
}

TEST(Iso8601DurationTest, WrittenTextReadsBack) {
  // Whole milliseconds survive writing and reading exactly; for example, -1001 passes through
  // -PT1.001S and back.
  const std::int64_t cases[] = {0, 1, -1, 999, 1000, -1001, 86400000, 9223372036854775, -9223372036854775};
  for (std::int64_t count : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(duration_from_iso8601_string(to_iso8601_string(Duration(count))).count(), count);
  }
  // The infinite duration also survives the round trip (by saturation).
  EXPECT_EQ(duration_from_iso8601_string(to_iso8601_string(Duration::max())), Duration::max());
}

TEST(Iso8601FractionTest, Digits) {
  // get_fraction reads the leading digits as a fraction of a second in microseconds: "5" gives
  // 500000 and "05" gives 50000. A seventh digit is dropped ("1234567" gives 123456, "0000009"
  // gives 0), and reading stops at a letter, as in "12ab".
  const std::pair<const char*, std::int64_t> cases[] = {
      {"5", 500000}, {"05", 50000}, {"123", 123000}, {"000001", 1}, {"1234567", 123456}, {"000", 0},
      {"", 0},       {"12ab", 120000}, {"1a2", 0},   {"abc", 0},    {"0000009", 0},
  };
  for (const auto& [digits, microseconds] : cases) {
    SCOPED_TRACE(digits);
    EXPECT_EQ(detail::get_fraction(digits), microseconds);
  }
}

TEST(DurationTest, ValueType) {
  EXPECT_EQ(Duration().count(), 0);
  // Duration counts milliseconds, so two seconds become 2000, and it converts to
  // std::chrono::milliseconds without change.
  EXPECT_EQ(Duration(std::chrono::seconds(2)).count(), 2000);
  EXPECT_EQ(static_cast<std::chrono::milliseconds>(Duration(-5)).count(), -5);
  EXPECT_EQ(Duration::max().count(), MAX);
  EXPECT_LT(Duration(-1), Duration(0));
  EXPECT_EQ(Duration(7), Duration(std::chrono::milliseconds(7)));
}

}  // namespace
}  // namespace kx::information_model
