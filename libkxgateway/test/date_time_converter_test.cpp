/*
 * Checks that DateTimeConverter, built from a device's current time, keeps as offset in
 * milliseconds the device's lead over the system clock plus one second, and that convert subtracts
 * that offset.
 */
#include "kx/gateway/date_time_converter.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kx::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

DateTimeConverter::TimePoint now() { return std::chrono::system_clock::now(); }

TEST(DateTimeConverterTest, OffsetIsTheDeviceLeadPlusOneSecond) {
  struct Case {
    const char* name;
    milliseconds lead;
  };
  const Case cases[] = {{"ahead", seconds(10)}, {"in step", seconds(0)}, {"behind", seconds(-10)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = now();
    const DateTimeConverter converter(before + c.lead);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now() - before);
    const std::int64_t expected = (c.lead + seconds(1)).count();
    EXPECT_LE(converter.get_utc_offset(), expected);
    // The lower bound allows for the clock moving during construction: with a 10 s lead and 3 ms
    // elapsed, the offset must lie between 10996 and 11000.
    EXPECT_GE(converter.get_utc_offset(), expected - elapsed.count() - 1);

    const auto device_time = now() + c.lead;
    EXPECT_EQ(converter.convert(device_time), device_time - milliseconds(converter.get_utc_offset()));
  }
}

}  // namespace
}  // namespace kx::gateway
