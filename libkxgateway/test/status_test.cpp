/*
 * Checks the two-way mapping between STATUS values and their texts. Each enumerator from ready
 * through critical has the numbers 0 to 14 in table order and its own lowercase name. Unknown
 * texts read as STATUS::error, including other letter case, trailing whitespace and digits. Values
 * outside 0 to 14 write as error.
 */
#include "kx/gateway/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kx::gateway {
namespace {

TEST(StatusTest, TextsRoundTrip) {
  const std::pair<STATUS, const char*> cases[] = {
      {STATUS::ready, "ready"},
      {STATUS::device_connected, "device_connected"},
      {STATUS::device_disconnected, "device_disconnected"},
      {STATUS::device_updated, "device_updated"},
      {STATUS::usb_stick_attached, "usb_stick_attached"},
      {STATUS::usb_stick_detached, "usb_stick_detached"},
      {STATUS::software_update_found, "software_update_found"},
      {STATUS::software_update_in_progress, "software_update_in_progress"},
      {STATUS::led_test, "led_test"},
      {STATUS::cloud_transmission_success, "cloud_transmission_success"},
      {STATUS::cloud_transmission_failure, "cloud_transmission_failure"},
      {STATUS::cloud_not_associated, "cloud_not_associated"},
      {STATUS::cloud_connection_check_successful, "cloud_connection_check_successful"},
      {STATUS::error, "error"},
      {STATUS::critical, "critical"},
  };
  int expected_value = 0;
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    // Counts from 0, so reordering the enumerators or the table breaks this check.
    EXPECT_EQ(static_cast<int>(value), expected_value++);
    EXPECT_EQ(status_to_str(value), text);
    EXPECT_EQ(str_to_status(text), value);
  }
}

TEST(StatusTest, UnknownTextsAndValuesMeanError) {
  for (const char* text : {"Ready", "", "ready ", "READY", "critical\n", "13"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(str_to_status(text), STATUS::error);
  }
  // 15 is one past critical and -1 is below ready; both fall outside the named values.
  EXPECT_EQ(status_to_str(static_cast<STATUS>(15)), "error");
  EXPECT_EQ(status_to_str(static_cast<STATUS>(-1)), "error");
}

}  // namespace
}  // namespace kx::gateway
