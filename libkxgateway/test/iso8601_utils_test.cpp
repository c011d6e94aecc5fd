/*
 * Checks the ISO 8601 conversions for durations in seconds and for nanosecond time points, in both
 * directions. Each reader has a throwing form and an opt_ form returning an empty optional, and
 * every case runs through both so they agree. Durations are written in seconds to the millisecond,
 * read to the microsecond and saturated at 2^63 seconds; time points are read to the microsecond
 * and written to the millisecond within the int64 nanosecond range.
 */
#include "kx/gateway/utils/iso8601.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace kx::utils {
namespace {

// Builds a time point from a signed nanosecond count since the epoch; negative counts lie before
// 1970.
TimePoint at_nanoseconds(std::int64_t nanoseconds) { return TimePoint(std::chrono::nanoseconds(nanoseconds)); }

// Seconds of 2024-01-02T03:04:05Z since the epoch.
constexpr std::int64_t JAN_2 = 1704164645;
// Nanoseconds per second, so JAN_2 * NS is that instant as a time point count.
constexpr std::int64_t NS = 1000000000;

// Returns the invalid_argument message, or a fixed sentinel when the call returns normally, so a
// missing throw shows up as a text mismatch; other exception types propagate and fail the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no std::invalid_argument";
}

TEST(Iso8601UtilsTest, WritesDurationsInSeconds) {
  // Output is always in seconds, never split into hours or minutes (5400.25 s gives PT5400.250S);
  // a fraction keeps three digits, one under a millisecond such as 0.0004 s leaves PT0S, and a
  // negative duration puts the sign before P.
  const std::pair<double, const char*> cases[] = {
      {1.5, "PT1.500S"},
      {90, "PT90S"},
      {-0.25, "-PT0.250S"},
      {0, "PT0S"},
      {0.0004, "PT0S"},
      {0.125, "PT0.125S"},
      {-3, "-PT3S"},
      {5400.25, "PT5400.250S"},
      {9223372036854775808.0, "PT9223372036854775808S"},
      {-9223372036854775808.0, "-PT9223372036854775808S"},
      {1e16, "PT10000000000000000S"},  // beyond the int64 range once multiplied by 1000
  };
  for (const auto& [seconds, text] : cases) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(to_iso8601_string(Seconds(seconds)), text);
  }
}

TEST(Iso8601UtilsTest, ReadsDurations) {
  // 2^63 seconds as a double, the value overflowing input saturates to. The hour case traced in
  // microseconds: 2562047788 h is 9223372036800 s, about 9.2233720368e18 µs, just under 2^63; one
  // hour more, or 60 more minutes, is 9223372040400 s and passes it.
  const double TWO_TO_63 = 9223372036854775808.0;
  const std::pair<const char*, double> cases[] = {
      {"PT1H30M", 5400},
      {"-PT0.5S", -0.5},
      {"PT1.25S", 1.25},
      {"PT1H", 3600},
      {"PT2M", 120},
      {"PT0S", 0},
      {"PT1H2M3.5S", 3723.5},
      {"-PT1H", -3600},
      {"PT0.000001S", 0.000001},
      {"PT1.0000009S", 1.0},  // digits beyond the microsecond are dropped
      {"PT0.05S", 0.05},
      {"PT2562047788H", 9223372036800.0},  // the greatest whole hour count that fits
      // Overflowing a part, a product or the sum saturates at 2^63 s.
      {"PT9223372036854775808S", TWO_TO_63},
      {"-PT9223372036854775808S", -TWO_TO_63},
      {"PT9223372036854775807S", TWO_TO_63},
      {"PT2562047789H", TWO_TO_63},
      {"PT2562047788H60M", TWO_TO_63},
      {"-PT99999999999999999999999999H", -TWO_TO_63},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_DOUBLE_EQ(duration_from_iso8601_string(text).count(), seconds);
    const auto optional = opt_duration_from_iso8601_string(text);
    ASSERT_TRUE(optional.has_value());
    EXPECT_DOUBLE_EQ(optional->count(), seconds);
  }
}

TEST(Iso8601UtilsTest, RejectsOtherDurationTexts) {
  // Rejected are day, week and year parts, repeated or out-of-order units, any sign but one
  // leading minus, a fraction without digits on either side, a comma, lowercase letters, a missing
  // T or unit, and surrounding space.
  const char* cases[] = {"P1D", "PT", "P", "", "PT1", "1S", "PT1.S", "PT.5S", "pt1s", "PT1S ",
                         " PT1S", "PT1H1H", "P1Y", "PT-1S", "PT1M1H", "P1W", "P1DT1H", "+PT1S", "--PT1S",
                         "PT1,5S"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of([&] { duration_from_iso8601_string(text); }), "Unknown ISO8601 duration.");
    EXPECT_FALSE(opt_duration_from_iso8601_string(text).has_value());
  }
}

TEST(Iso8601UtilsTest, ReadsTimePoints) {
  // Offsets are subtracted to reach UTC: 03:04:05+02:00 is 01:04:05Z, 7200 s earlier, and -01:30
  // adds 5400 s; an offset of hours alone, as +02, is accepted.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-01-02T03:04:05Z", JAN_2 * NS},
      {"2024-01-02T03:04:05.5+02:00", (JAN_2 - 7200) * NS + 500000000},
      {"2024-01-02T01:04:05.500Z", (JAN_2 - 7200) * NS + 500000000},
      {"2024-01-02T03:04:05.123456789Z", JAN_2 * NS + 123456000},  // to the microsecond
      {"2024-01-02T03:04:05.05Z", JAN_2 * NS + 50000000},
      {"2024-01-02T03:04:05+02", (JAN_2 - 7200) * NS},
      {"2024-01-02T03:04:05-01:30", (JAN_2 + 5400) * NS},
      {"2024-01-02T03:04:05.000Z", JAN_2 * NS},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -NS},  // the conversion's result -1 is a valid second
      {"1969-12-31T23:59:59.500Z", -NS / 2},
  };
  for (const auto& [text, nanoseconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(time_point_from_iso8601_string(text).time_since_epoch().count(), nanoseconds);
    const auto optional = opt_time_point_from_iso8601_string(text);
    ASSERT_TRUE(optional.has_value());
    EXPECT_EQ(optional->time_since_epoch().count(), nanoseconds);
  }
}

TEST(Iso8601UtilsTest, RejectsOtherTimePointTexts) {
  // The first message is for a date and time that does not parse or falls outside the nanosecond
  // range, roughly years 1677 to 2262; the second for a bad suffix: a fraction without digits, a
  // zone without colon or with a one-digit hour, lowercase z, or a second Z.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-02T03:04:05", "Unknown ISO8601 time point."},
      {"", "Unknown ISO8601 time point."},
      {"garbage", "Unknown ISO8601 time point."},
      {"2024-01-02 03:04:05Z", "Unknown ISO8601 time point."},
      {"2024-13-02T03:04:05Z", "Unknown ISO8601 time point."},
      {"9999-12-31T23:59:59Z", "Unknown ISO8601 time point."},  // beyond the nanosecond range
      {"1600-01-01T00:00:00Z", "Unknown ISO8601 time point."},
      {"2024-01-02T03:04:05+0200", "Wrong decimal fraction or time zone."},
      {"2024-01-02T03:04:05.5", "Wrong decimal fraction or time zone."},
      {"2024-01-02T03:04:05.Z", "Wrong decimal fraction or time zone."},
      {"2024-01-02T03:04:05z", "Wrong decimal fraction or time zone."},
      {"2024-01-02T03:04:05+2:00", "Wrong decimal fraction or time zone."},
      {"2024-01-02T03:04:05ZZ", "Wrong decimal fraction or time zone."},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    // The init-capture copies the structured binding, which a lambda cannot capture directly
    // before C++20.
    EXPECT_EQ(error_of([&, text = text] { time_point_from_iso8601_string(text); }), error);
    EXPECT_FALSE(opt_time_point_from_iso8601_string(text).has_value());
  }
}

TEST(Iso8601UtilsTest, WritesTimePoints) {
  // Writing truncates toward earlier time to the millisecond: 6999999 ns past the second gives
  // .006 and 999999999 ns gives .999, never rounding up into the next second.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {JAN_2 * NS + 6999999, "2024-01-02T03:04:05.006Z"},
      {JAN_2 * NS + 999999999, "2024-01-02T03:04:05.999Z"},
      // Before 1970 the milliseconds are floored, not a negative remainder.
      {-NS / 2, "1969-12-31T23:59:59.500Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-NS, "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& [nanoseconds, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_iso8601_string(at_nanoseconds(nanoseconds)), text);
  }
  EXPECT_EQ(to_iso8601_string(time_point_from_iso8601_string("2024-01-02T03:04:05.5Z")),
            "2024-01-02T03:04:05.500Z");
}

TEST(Iso8601UtilsTest, TheEarliestTimePointReadsBack) {
  // The smallest int64 nanosecond count is 1677-09-21T00:12:43.145224192Z. Written floored to
  // .145, which lies below it, it still reads back as that minimum, as does .1452, while .144224,
  // a whole millisecond earlier, is refused.
  constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
  const std::string written = to_iso8601_string(at_nanoseconds(EARLIEST));
  EXPECT_EQ(written, "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(time_point_from_iso8601_string(written).time_since_epoch().count(), EARLIEST);
  EXPECT_EQ(time_point_from_iso8601_string("1677-09-21T00:12:43.1452Z").time_since_epoch().count(), EARLIEST);
  EXPECT_EQ(error_of([] { time_point_from_iso8601_string("1677-09-21T00:12:43.144224Z"); }),
            "Unknown ISO8601 time point.");
}

TEST(Iso8601UtilsTest, LongTextsAreRefusedWithoutCrashing) {
  // 100000 digits in a number, fraction or offset must be refused with the normal error rather
  // than crash.
  const std::string digits(100000, '1');
  EXPECT_EQ(error_of([&] { duration_from_iso8601_string("PT" + digits + "S"); }), "Unknown ISO8601 duration.");
  EXPECT_EQ(error_of([&] { duration_from_iso8601_string("PT1" + std::string(100000, ' ')); }),
            "Unknown ISO8601 duration.");
  EXPECT_FALSE(opt_duration_from_iso8601_string("PT1." + digits + "S").has_value());
  EXPECT_EQ(error_of([&] { time_point_from_iso8601_string("2024-01-02T03:04:05." + digits + "Z"); }),
            "Unknown ISO8601 time point.");
  EXPECT_FALSE(opt_time_point_from_iso8601_string("2024-01-02T03:04:05+" + digits).has_value());

  // Texts up to 4096 characters are still read.
  EXPECT_DOUBLE_EQ(duration_from_iso8601_string("PT" + std::string(4000, '0') + "1S").count(), 1.0);
  // Like the 4000 leading zeros above that still read as 1 s, 4000 fraction digits of 5 are
  // accepted and only the first six count, giving 555555000 ns.
  EXPECT_EQ(time_point_from_iso8601_string("2024-01-02T03:04:05." + std::string(4000, '5') + "Z")
                .time_since_epoch()
                .count(),
            JAN_2 * NS + 555555000);
}

}  // namespace
}  // namespace kx::utils
