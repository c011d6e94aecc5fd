/*
 * Tests the number helpers. to_port accepts a port from an integer or from text, and failures are
 * checked by exception type and exact what() text. round_to and to_milliseconds are checked on
 * table rows that include negative values, halves and an infinite duration.
 */
#include "kx/gateway/utils/numbers.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kx/gateway/utils/to_milliseconds.hpp"

namespace kx::gateway {
namespace {

TEST(NumbersTest, NumberToPort) {
  EXPECT_EQ(to_port(std::uint64_t{0}), 0);
  EXPECT_EQ(to_port(1883), 1883);
  EXPECT_EQ(to_port(65535), 65535);
  // These are the first value past 65535, 2^32 and the largest uint64_t. All three must give the
  // same out_of_range message.
  for (const std::uint64_t number : {std::uint64_t{65536}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    SCOPED_TRACE(number);
    try {
      to_port(number);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid port value");
    }
  }
}

TEST(NumbersTest, TextToPort) {
  enum class Error { NONE, INVALID_ARGUMENT, OUT_OF_RANGE };
  struct Case {
    const char* text;
    std::uint16_t port;
    Error error;
    const char* what;
  };
  // Leading blanks and "+" are accepted and trailing text after the digits is ignored. Negative
  // numbers give the port message. Text that overflows int or has no leading number gives what()
  // "stoi", so the exception from std::stoi itself reaches the caller unchanged.
  const Case cases[] = {
      {"8080", 8080, Error::NONE, ""},
      {"8080x", 8080, Error::NONE, ""},
      {"  1883", 1883, Error::NONE, ""},
      {"+22", 22, Error::NONE, ""},
      {"65535", 65535, Error::NONE, ""},
      {"0", 0, Error::NONE, ""},
      {"65536", 0, Error::OUT_OF_RANGE, "invalid port value"},
      {"-1", 0, Error::OUT_OF_RANGE, "invalid port value"},
      {"-65535", 0, Error::OUT_OF_RANGE, "invalid port value"},
      {"99999999999", 0, Error::OUT_OF_RANGE, "stoi"},
      {"abc", 0, Error::INVALID_ARGUMENT, "stoi"},
      {"", 0, Error::INVALID_ARGUMENT, "stoi"},
      {"x8080", 0, Error::INVALID_ARGUMENT, "stoi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(to_port(std::string(c.text)), c.port);
      EXPECT_EQ(c.error, Error::NONE);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.error, Error::INVALID_ARGUMENT);
      EXPECT_STREQ(e.what(), c.what);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(c.error, Error::OUT_OF_RANGE);
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(NumbersTest, RoundTo) {
  struct Case {
    int digits;
    double value;
    double expected;
  };
  // Halves round away from zero: 2.25 gives 2.3, -2.25 gives -2.3 and 2.5 gives 3. A negative
  // digit count rounds to tens or hundreds, so 15 at -1 gives 20 and 1234 at -2 gives 1200.
  const Case cases[] = {
      {2, 1.005, 1.0},  // 1.005 * 100 is 100.49999...
      {1, 2.25, 2.3},   {1, -2.25, -2.3}, {-1, 15.0, 20.0}, {-1, -15.0, -20.0},
      {0, 2.5, 3.0},    {0, -0.4, -0.0},  {3, 1.23456, 1.235}, {-2, 1234.0, 1200.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.digits) + " " + std::to_string(c.value));
    EXPECT_DOUBLE_EQ(round_to(c.digits, c.value), c.expected);
  }
}

TEST(NumbersTest, ToMilliseconds) {
  using namespace boost::posix_time;
  // Sub-millisecond parts are truncated toward zero, so 1999 µs gives 1 and -1999 µs gives -1.
  // Positive infinity maps to the largest int64_t.
  const std::pair<time_duration, std::int64_t> cases[] = {
      {milliseconds(1500), 1500},
      {microseconds(1999), 1},
      {microseconds(-1999), -1},
      {hours(1), 3600000},
      {time_duration(pos_infin), 9223372036854775807},
  };
  for (const auto& [duration, count] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(to_milliseconds(duration), count);
  }
}

}  // namespace
}  // namespace kx::gateway
