/*
 * Runs the settings service end to end through the SettingsManagerTest fixture. Each test
 * publishes MQTT messages through the probe, starts the service, and then waits for log lines,
 * published messages or reboot counts. The tests cover the cloud environment taken from the bridge
 * file and from the topic, factory reset with deregistration and a reboot wait, and retained and
 * live button presses. The last test calls the text helpers directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kx/kxsettingsmanager/settings_texts.hpp"
#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;
using Clock = std::chrono::steady_clock;

const std::string ENVIRONMENT = ROOT + "/cloud/environment";
const std::string BUTTON = ROOT + "/io/button/event";

TEST_F(SettingsManagerTest, EnvironmentFromTheBridgeIsPublishedOnceAndNewOnesAreStored) {
  // The first "address" has only spaces after it and is passed over; the value stops at the space
  // before "extra"; the later "address other:1" is never reached.
  std::ofstream(root() + "/run/mosquitto/mosquitto-bridge.conf")
      << "connection cloud\naddress   \naddress cloud.example.com:8883 extra\naddress other:1\n";
  start();
  ASSERT_TRUE(probe.wait_for_message(ENVIRONMENT));
  EXPECT_EQ(probe.on(ENVIRONMENT).front().payload, "{\"environment\":\"cloud.example.com:8883\"}\n");
  EXPECT_EQ(service->get_current_environment(), "cloud.example.com:8883");

  const std::string file = root() + "/data/cloud_environment";
  probe.publish(ENVIRONMENT, R"({"environment":"cloud.invalid:8883"})", true);
  ASSERT_TRUE(logged("info", "cloud environment changed to cloud.invalid:8883"));
  EXPECT_EQ(read_file(file), "cloud.invalid:8883\n");

  // The same again: debug only, the file is not touched.
  struct stat before {};
  ::stat(file.c_str(), &before);
  probe.publish(ENVIRONMENT, R"({"environment":"cloud.invalid:8883"})", true);
  ASSERT_TRUE(logged("debug", "cloud environment is already cloud.invalid:8883"));
  struct stat after {};
  ::stat(file.c_str(), &after);
  // An unchanged inode shows that the file was not replaced by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Texts that are no host[:port] change nothing.
  const std::string invalid[] = {"", "a b", "host:0", "host:65536", "host:", ":1", "x;rm -rf /", "h#1",
                                 "h\nbridge_insecure true", std::string(254, 'a'), "host:1:2", "host:+1"};
  for (const auto& text : invalid) {
    probe.publish(ENVIRONMENT, nlohmann::json{{"environment", text}}.dump(), true);
  }
  // A non-string logs a different error, so the wait below counts exactly the texts in the list.
  probe.publish(ENVIRONMENT, R"({"environment":5})", true);  // not decodable: the class logs
  // The streamed count shows the number actually logged when the wait times out.
  ASSERT_TRUE(wait_for([&] { return count_logged("error", "invalid cloud environment received") == std::size(invalid); }))
      << count_logged("error", "invalid cloud environment received");
  EXPECT_TRUE(logged("error", "failed to create EnvironmentMessage object"));
  EXPECT_EQ(read_file(file), "cloud.invalid:8883\n");
  EXPECT_EQ(service->get_current_environment(), "cloud.invalid:8883");

  // A resolver rewrite reports the settings in force that changed since the last report.
  const std::size_t published = probe.on(ENVIRONMENT).size();
  // Writing a temporary file and renaming it onto resolv.conf imitates a resolver rewrite, which
  // must produce exactly one more environment report.
  std::ofstream(root() + "/run/systemd/resolve/.resolv.tmp") << "nameserver 127.0.0.53\n";
  std::rename((root() + "/run/systemd/resolve/.resolv.tmp").c_str(), (root() + "/run/systemd/resolve/resolv.conf").c_str());
  ASSERT_TRUE(wait_for([&] { return probe.on(ENVIRONMENT).size() == published + 1; }));
  EXPECT_EQ(probe.on(ENVIRONMENT).back().payload, "{\"environment\":\"cloud.invalid:8883\"}\n");
}

TEST_F(SettingsManagerTest, InvalidEnvironmentInTheBridgeConfigurationIsNotTaken) {
  // The ';' fails the host check, so nothing is taken; the settled get_datetime command gives the
  // service time to publish before the emptiness check.
  std::ofstream(root() + "/run/mosquitto/mosquitto-bridge.conf") << "address evil.example;x\n";
  start();
  EXPECT_TRUE(logged("error", "invalid cloud environment received"));
  EXPECT_EQ(service->get_current_environment(), "");
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_TRUE(probe.on(ENVIRONMENT).empty());
}

TEST_F(SettingsManagerTest, ResetRemovesTheMarkerDeregistersAndReboots) {
  probe.publish(ROOT + "/system/info", info_record(GATEWAY), true);
  std::ofstream(root() + "/data/Manifest") << "registered";
  start();

  // Without confirmation: the reboot follows after the full wait.
  auto begin = Clock::now();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"reset_factory_settings"})");
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  EXPECT_EQ(probe.on(TENANT).front().payload, "{\"tenant_id\":\"\"}\n");
  EXPECT_FALSE(std::filesystem::exists(root() + "/data/Manifest"));
  ASSERT_TRUE(wait_for([&] { return reboots() == 1; }));
  // The lower bound leaves some slack below the full wait for clock and scheduling differences.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(2900));
  {
    kx::testsupport::MqttProbe late =
        kx::testsupport::connect_beside(probe, [&] { return kx::testsupport::MqttProbe(broker, {TENANT}); });
    ASSERT_TRUE(late.wait_for_message(TENANT));
    EXPECT_TRUE(late.on(TENANT).front().retained);
  }

  // "registered" does not end the wait, the confirmation does (the marker is missing now: no error).
  probe.clear();
  begin = Clock::now();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"reset_factory_settings"})");
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  // "registered" does not end the wait and a numeric state is only warned about; "unregistered"
  // ends it, so the reboot comes well before the full wait.
  probe.publish(REGISTRATION, R"({"state":"registered"})");
  probe.publish(REGISTRATION, R"({"state":1})");
  probe.publish(REGISTRATION, R"({"state":"unregistered"})");
  ASSERT_TRUE(wait_for([&] { return reboots() == 2; }));
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
  EXPECT_TRUE(logged("warning", "Invalid registrationState object received"));
  EXPECT_TRUE(logged("trace", "Gateway is not \\\"registered\\\". Cloud deregistration successful"));
  EXPECT_EQ(count_logged("error", "could not reset factory settings"), 0u);

  // Queueing alone never reboots, not even once the cloud confirmed (which ends its wait early).
  const std::size_t requests = probe.on(TENANT).size();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"queue_reset_factory_settings"})");
  ASSERT_TRUE(wait_for([&] { return probe.on(TENANT).size() > requests; }));
  probe.publish(REGISTRATION, R"({"state":"unregistered"})");
  // Settling gives a possible reboot time to happen before the count is checked.
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_EQ(reboots(), 2u);
}

TEST_F(SettingsManagerTest, MarkerThatCannotBeRemovedMeansNoReboot) {
  probe.publish(ROOT + "/system/info", info_record(GATEWAY), true);
  // A directory with content sits at the marker path, so the reset cannot remove the marker.
  std::filesystem::create_directories(root() + "/data/Manifest/inside");
  start();
  probe.publish(ROOT + "/settings/cmd", R"({"command":"reset_factory_settings"})");
  ASSERT_TRUE(probe.wait_for_message(TENANT));  // the deregistration is still requested
  probe.publish(REGISTRATION, R"({"state":"unregistered"})");
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_TRUE(logged("error", "could not reset factory settings"));
  EXPECT_EQ(reboots(), 0u);
}

TEST_F(SettingsManagerTest, RetainedBootPressIsClearedAndIgnored) {
  // Published before start, so the service receives the press as retained.
  probe.publish(BUTTON, R"({"button_event":"boot_press"})", true);
  start();
  EXPECT_TRUE(logged("warning", "ignoring retained button event"));
  kx::testsupport::MqttProbe late =
      kx::testsupport::connect_beside(probe, [&] { return kx::testsupport::MqttProbe(broker, {BUTTON}); });
  command_and_settle(R"({"command":"get_datetime"})", 1);
  // A subscriber connecting now gets nothing, because the service cleared the retained message.
  EXPECT_TRUE(late.on(BUTTON).empty());  // nothing retained any more
  EXPECT_TRUE(probe.on(TENANT).empty());
  EXPECT_EQ(reboots(), 0u);
}

TEST_F(SettingsManagerTest, LiveBootPressResetsAndRebootsAfterTheFullWait) {
  probe.publish(ROOT + "/system/info", info_record(GATEWAY), true);
  start();
  // A zero timeout checks the log as it stands, without waiting.
  EXPECT_FALSE(logged("warning", "ignoring retained button event", std::chrono::milliseconds(0)));
  probe.publish(BUTTON, R"({"button_event":"single"})");
  // Neither "single" nor "nonsense" starts a reset; the single tenant message checked at the end
  // comes from boot_press.
  probe.publish(BUTTON, R"({"button_event":"nonsense"})");
  const auto begin = Clock::now();
  probe.publish(BUTTON, R"({"button_event":"boot_press"})");
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  probe.publish(REGISTRATION, R"({"state":"unregistered"})");  // cannot arrive during the wait
  ASSERT_TRUE(wait_for([&] { return reboots() == 1; }));
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(2900));
  EXPECT_EQ(probe.on(TENANT).size(), 1u);
}

TEST(SettingsTextsTest, EnvironmentsAndPasswordLines) {
  using namespace kx::gateway::settings;
  for (const char* valid : {"a", "cloud.example.com", "cloud-1.example:8883", "h:1", "h:65535", "1.2.3.4:443"}) {
    EXPECT_TRUE(is_valid_cloud_environment(valid)) << valid;
  }
  // The 253-character limit applies to the host alone; the port text is extra.
  EXPECT_TRUE(is_valid_cloud_environment(std::string(253, 'a') + ":1"));
  // Five digits pass the length check, but the value 0 fails the range check.
  EXPECT_FALSE(is_valid_cloud_environment("h:00000"));

  EXPECT_EQ(replace_password_line("kx_user:old\nxkx_user:keep\nother:x\nkx_user:second", "kx_user", "$7$101$s$h"),
            "kx_user:$7$101$s$h\nxkx_user:keep\nother:x\nkx_user:$7$101$s$h");
  EXPECT_EQ(replace_password_line("other:x\n", "kx_user", "$7$101$s$h"), "other:x\n");
  EXPECT_EQ(replace_password_line("", "kx_user", "h"), "");
  EXPECT_EQ(escape_extended_regex("mosquitto -c /a.b/c+d[1]"), "mosquitto -c /a\\.b/c\\+d\\[1\\]");

  EXPECT_EQ(format_datetime(std::chrono::system_clock::from_time_t(1714979289)), "2024-05-06T07:08:09Z");
  EXPECT_EQ(format_datetime(std::chrono::system_clock::from_time_t(1714979289) + std::chrono::microseconds(123456)),
            "2024-05-06T07:08:09.123456Z");
  EXPECT_EQ(format_datetime(std::chrono::system_clock::from_time_t(1714979289) + std::chrono::microseconds(5)),
            "2024-05-06T07:08:09.000005Z");
  // A space where 'T' is expected makes strptime fail.
  EXPECT_FALSE(parse_datetime("2024-05-06 07:08:09").has_value());
  EXPECT_FALSE(parse_datetime("").has_value());
}

}  // namespace
}  // namespace kx::gateway::test
