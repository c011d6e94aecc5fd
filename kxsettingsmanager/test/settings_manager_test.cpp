/*
 * Drives the settings manager in process through the fixture. The service runs on a thread with a
 * recording platform for the system clock, while a fake hwclock and reboot append their calls to a
 * file. Commands go to the settings and system command topics, and replies, logs and status are
 * read through the probe. command_and_settle relies on an answered get_datetime to know that
 * earlier commands are done.
 */
#include "kx/kxsettingsmanager/settings_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string DATETIME = ROOT + "/settings/datetime";

TEST_F(SettingsManagerTest, DateAndTimeCommands) {
  // Retained before start, so the service finds the info record when it subscribes.
  probe.publish(ROOT + "/system/info", info_record(GATEWAY), true);
  ::setenv("TZ", "America/New_York", 1);  // the parameter is UTC whatever the zone
  ::tzset();
  start();

  command_and_settle(R"({"command":"get_datetime"})", 1);
  // The time must be UTC with a Z and may carry six fraction digits.
  const auto record = nlohmann::json::parse(probe.on(DATETIME).front().payload);
  EXPECT_TRUE(std::regex_match(record.at("datetime").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")))
      << record;

  // Three forms set 2024-05-06T07:08:09Z; each publishes one record and sets the hardware clock.
  // A text that is no date is refused, and its record still comes.
  const std::size_t before = probe.on(DATETIME).size();
  std::vector<std::string> commands;
  // The first three name one instant: text without a zone is taken as UTC and the half second is
  // dropped. The fourth is refused.
  for (const char* parameter : {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09", "2024-05-06T07:08:09.5Z", "06.05.2024"}) {
    commands.push_back(std::string(R"({"command":"set_datetime","parameter":")") + parameter + "\"}");
  }
  // Four records are awaited, because the refused date still publishes one.
  command_and_settle(commands, 4);
  EXPECT_TRUE(logged("error", "parameter is no valid date"));
  EXPECT_EQ(probe.on(DATETIME).size(), before + 5);  // four set_datetime, one get_datetime
  {
    std::lock_guard<std::mutex> lock(platform->mutex);
    // 1714979289 is 2024-05-06T07:08:09Z in seconds since the epoch, once per accepted form; the
    // refused text sets nothing.
    EXPECT_EQ(platform->clock_settings, (std::vector<std::time_t>{1714979289, 1714979289, 1714979289}));
  }
  std::size_t systohc = 0;
  for (const auto& call : calls()) {
    systohc += call == "hwclock --systohc";
  }
  EXPECT_EQ(systohc, 3u);

  // Without a parameter, or with one that is no text: an error and no record.
  const std::size_t without = probe.on(DATETIME).size();
  // Neither of these publishes a record, so only the two get_datetime replies add to the count.
  probe.publish(ROOT + "/settings/cmd", R"({"command":"set_datetime"})");
  probe.publish(ROOT + "/settings/cmd", R"({"command":"set_datetime","parameter":5})");
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_EQ(probe.on(DATETIME).size(), without + 2);  // the two get_datetime only
  EXPECT_GE(count_logged("error", "error in settings command: "), 2u);

  // The system refuses the clock: no hardware clock either.
  platform->clock_result = false;
  command_and_settle(R"({"command":"set_datetime","parameter":"2024-05-06T07:08:09Z"})", 1);
  EXPECT_TRUE(logged("error", "could not set system time!"));
  // The hardware clock fails: logged, the record still comes.
  platform->clock_result = true;
  // The fake hwclock exits with the code in this file, so every later call fails.
  std::ofstream(root() + "/hwclock.rc") << "1";
  command_and_settle(R"({"command":"set_datetime","parameter":"2024-05-06T07:08:09Z"})", 1);
  EXPECT_TRUE(logged("error", "could not set hardware clock to system time"));
  systohc = 0;
  for (const auto& call : calls()) {
    systohc += call == "hwclock --systohc";
  }
  EXPECT_EQ(systohc, 4u);
}

TEST_F(SettingsManagerTest, MalformedAndUnknownCommands) {
  start();
  // A missing command key, an array, a bare string and an empty payload are each an invalid
  // command.
  for (const char* payload : {R"({"parameter":"x"})", "[]", "\"get_datetime\"", ""}) {
    probe.publish(ROOT + "/settings/cmd", payload);
  }
  ASSERT_TRUE(wait_for([&] { return count_logged("error", "invalid command received") == 4; }))
      << count_logged("error", "invalid command received");
  command_and_settle(R"({"command":"dance"})");
  EXPECT_TRUE(logged("debug", "unknown command received: dance"));
  // A non-text command is an error in the settings command, whereas on the system topic it counts
  // as invalid.
  command_and_settle(R"({"command":5})");
  EXPECT_TRUE(logged("error", "error in settings command: "));
  EXPECT_TRUE(logged("trace", "command received: get_datetime"));
}

TEST_F(SettingsManagerTest, RebootOnlyForTheRebootSystemCommand) {
  start();
  // Every one of these counts as invalid on the system topic, and none reboots.
  for (const char* payload : {R"({"command":"x"})", R"({"command":5})", "[\"reboot\"]", "\"reboot\"", R"({"cmd":"reboot"})"}) {
    probe.publish(ROOT + "/system/cmd", payload);
  }
  ASSERT_TRUE(wait_for([&] { return count_logged("error", "invalid command received") == 5; }));
  EXPECT_EQ(reboots(), 0u);
  probe.publish(ROOT + "/system/cmd", R"({"command":"reboot"})");
  ASSERT_TRUE(wait_for([&] { return reboots() == 1; }));
}

TEST_F(SettingsManagerTest, HardwareClockFailureAtStartIsAnErrorState) {
  // Written before start, so the first hwclock call, --show, already fails.
  std::ofstream(root() + "/hwclock.rc") << "1";
  start();
  EXPECT_TRUE(logged("error", "could not get time from rtc"));
  EXPECT_TRUE(probe.wait_for_text(ROOT + "/system/status", "{\"status\":\"error\"}"));
  EXPECT_EQ(calls().front(), "hwclock --show");
  // No info record is retained here, so system information is missing and the serial number stays
  // empty.
  EXPECT_TRUE(logged("warning", "can not receive system information"));
  EXPECT_EQ(service->get_serial_number(), "");
}

TEST_F(SettingsManagerTest, UnsafeSerialNumberIsRefused) {
  // The serial contains MQTT's topic separator and both wildcards, so it is refused and the serial
  // number stays empty.
  probe.publish(ROOT + "/system/info", info_record("a/+#"), true);
  start();
  EXPECT_TRUE(logged("error", R"(invalid serial number \"a/+#\")"));
  EXPECT_TRUE(logged("warning", "can not receive system information"));
  EXPECT_EQ(service->get_serial_number(), "");
}

}  // namespace
}  // namespace kx::gateway::test
