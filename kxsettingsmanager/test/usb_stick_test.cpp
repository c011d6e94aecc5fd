/*
 * Tests how the settings service takes settings files and reset triggers from a USB stick.
 * StickSettingsTest checks the text parser on its own. UsbStickTest builds on SettingsManagerTest.
 * It creates a stick directory under the test root and publishes a retained system info record, so
 * the service knows the gateway's name before it starts. Each test writes files onto the stick,
 * has StickMounter publish the stick list, starts the service, and then checks log messages,
 * published topics and the files it wrote. StickMounter also answers the service's write-grant
 * requests and counts them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kx/kxsettingsmanager/settings_texts.hpp"
#include "kx/testsupport/stick_mounter.hpp"
#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::StickMounter;
using kx::testsupport::wait_for;

// The parser takes four parts: the "network" object as ethernet, "wlan.network", "wlan.access",
// and the "cloud.environment" string. Unknown top-level keys such as "x" are ignored.
// "wlan.network" is accepted even as the number 5.
TEST(StickSettingsTest, PartsOfSettingsFiles) {
  const auto all = settings::stick_settings_from_text(
      R"({"network":{"dhcp_ip":true},"wlan":{"network":5,"access":{"ssid":"x"}},"cloud":{"environment":"e"},"x":1})");
  EXPECT_EQ(all.ethernet, nlohmann::json::parse(R"({"dhcp_ip":true})"));
  EXPECT_EQ(all.wlan_network, nlohmann::json(5));
  EXPECT_EQ(all.wlan_access, nlohmann::json::parse(R"({"ssid":"x"})"));
  EXPECT_EQ(all.environment, "e");

  // A whole section of the wrong shape yields no parts and no exception: "wlan" as a number,
  // "cloud" as an array, a top-level array, or an empty object.
  for (const char* text : {R"({"wlan":5})", R"({"cloud":[1]})", "[1]", "{}"}) {
    const auto none = settings::stick_settings_from_text(text);
    EXPECT_FALSE(none.ethernet || none.wlan_network || none.wlan_access || none.environment) << text;
  }
  // 200 nested arrays under "network" must be refused.
  const std::string deep = R"({"network":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // A wrong-typed environment inside a valid "cloud" object throws, unlike a wrong-typed section.
  // Truncated text, empty text and a control character also throw.
  for (const std::string& text : {std::string(R"({"cloud":{"environment":7},"network":{}})"), std::string("{"),
                                 std::string(), std::string("nul\x01"), deep}) {
    EXPECT_THROW(settings::stick_settings_from_text(text), nlohmann::json::exception) << text;
  }
}

class UsbStickTest : public SettingsManagerTest {
 protected:
  // The info record is published retained before any test starts the service, so the service finds
  // the gateway name when it subscribes.
  void SetUp() override {
    SettingsManagerTest::SetUp();
    std::filesystem::create_directories(read_only);
    std::filesystem::create_directories(writable);
    probe.publish(ROOT + "/system/info", info_record(GATEWAY), true);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next line runs.
  void write(const std::string& name, const std::string& text) const { std::ofstream(read_only + "/" + name) << text; }
  void restart_service() {
    stop_service();
    start();
  }

  std::string read_only = root() + "/media/ro/stick";
  std::string writable = read_only;  // the same directory, as a vfat stick seen twice
  // The mounter is built through connect_beside with the probe and a factory that binds it to the
  // broker.
  StickMounter mounter = kx::testsupport::connect_beside(probe, [this] { return StickMounter(broker); });
  // The device name, then the read-only and writable mount paths, in the order StickMounter::Stick
  // takes them.
  StickMounter::Stick stick{"/dev/sda1", read_only, writable};
};

TEST_F(UsbStickTest, SettingsFileIsImportedInOrderAndAppliedOnce) {
  write("solvanta_settings.json", R"({"network":{"dhcp_ip":true,"primary_dns":"1.1.1.1"}})");
  write("solvanta_settings_" + GATEWAY + ".json",
        R"({"cloud":{"environment":"cloud.example.com:8883"},"wlan":{"access":{"ssid":"LabNet","psk":"\"k\""},
            "network":{"dhcp_ip":true}},"network":{"dhcp_ip":true,"primary_dns":"9.9.9.9"}})");
  mounter.publish({stick});
  start();
  ASSERT_TRUE(logged("info", "cloud environment changed to cloud.example.com:8883"));
  ASSERT_TRUE(logged("info", "ethernet network settings saved"));
  ASSERT_TRUE(logged("info", "wlan access settings saved"));
  ASSERT_TRUE(logged("info", "wlan network settings saved"));

  // Only non-log topics whose payload carries one of the imported values are collected. The first
  // four must come in the fixed order ethernet, wlan network, wlan access, cloud environment.
  std::vector<std::string> order;
  for (const auto& message : probe.messages()) {
    if (message.payload.find("9.9.9.9") != std::string::npos || message.payload.find("LabNet") != std::string::npos ||
        message.topic == ROOT + "/settings/network/wlan" || message.payload.find("cloud.example") != std::string::npos) {
      // rfind at position 0 is a prefix test, so it drops every message under the log topic.
      if (message.topic.rfind(LOG, 0) != 0) {
        order.push_back(message.topic);
      }
    }
  }
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{ROOT + "/settings/network/ethernet", ROOT + "/settings/network/wlan",
                                      ROOT + "/settings/wlan", ROOT + "/cloud/environment"}));
  EXPECT_NE(kx::testsupport::read_file(root() + "/data/50-eth0.network").find("DNS=9.9.9.9\n"), std::string::npos);

  // A new list with the same files imports again and changes nothing.
  mounter.publish({stick, {"/dev/sdb1", root() + "/media/empty", root() + "/media/empty"}});
  // The answer to get_datetime marks a point by which the service has handled the earlier
  // messages.
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(wait_for([&] { return !probe.on(ROOT + "/settings/datetime").empty(); }));
  ASSERT_TRUE(wait_for([&] {
    std::size_t count = 0;
    for (const auto& message : probe.on(ROOT + "/settings/network/ethernet")) {
      count += message.payload.find("9.9.9.9") != std::string::npos;
    }
    return count >= 2;
  }));
  EXPECT_EQ(count_logged("info", "ethernet network settings saved"), 1u);
  EXPECT_EQ(count_logged("info", "wlan access settings saved"), 1u);
}

TEST_F(UsbStickTest, OversizedAndInvalidFilesImportNothing) {
  // 70000 padding characters make the file too large to be parsed.
  write("solvanta_settings.json", std::string(R"({"network":{"dhcp_ip":true},"pad":")") + std::string(70000, 'x') + "\"}");
  mounter.publish({stick});
  start();
  EXPECT_TRUE(logged("warning", "invalid file " + read_only + "/solvanta_settings.json: file too large"));
  write("solvanta_settings.json", R"({"cloud":{"environment":7},"network":{}})");
  mounter.publish({stick});
  // Only the prefix is checked, because the rest of the warning is the parser's own error text.
  EXPECT_TRUE(logged("warning", "invalid file " + read_only + "/solvanta_settings.json: "));
  write("solvanta_settings.json", "");
  mounter.publish({stick});
  // An empty file is logged at info level, not as an invalid file.
  EXPECT_TRUE(logged("info", "empty file " + read_only + "/solvanta_settings.json"));
  EXPECT_EQ(count_logged("info", "network settings saved"), 0u);
}

// Both a general and a gateway-specific reset trigger are present. Only the specific one is used:
// it is renamed with an "applied" suffix, one grant is acquired and released, and one reboot
// follows.
TEST_F(UsbStickTest, ArmedTriggerResetsOnceAndIsRenamedBackAtTheNextStart) {
  write("solvanta_reset.json", "");
  write("solvanta_reset_" + GATEWAY + ".json", "");
  mounter.publish({stick});
  start();
  // The service is waited for until it has published on TENANT before the registration state is
  // sent.
  ASSERT_TRUE(probe.wait_for_message(TENANT));
  probe.publish(REGISTRATION, R"({"state":"unregistered"})");  // ends the reset's wait for the cloud
  ASSERT_TRUE(wait_for([&] { return reboots() == 1; }, std::chrono::seconds(15)));
  EXPECT_TRUE(std::filesystem::exists(read_only + "/solvanta_reset_" + GATEWAY + ".jsonapplied"));
  EXPECT_TRUE(std::filesystem::exists(read_only + "/solvanta_reset.json"));  // the box-specific one wins
  EXPECT_EQ(mounter.acquires().size(), 1u);
  EXPECT_EQ(mounter.releases().size(), 1u);

  // With the general trigger gone, the next start disarms nothing and arms the used one again.
  std::filesystem::remove(read_only + "/solvanta_reset.json");
  restart_service();
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(read_only + "/solvanta_reset_" + GATEWAY + ".json"); }));
  EXPECT_TRUE(logged("debug", "changed name of reset file back"));
  // The get_datetime round trip ensures start-up work has been handled before reboots are counted.
  probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
  ASSERT_TRUE(wait_for([&] { return !probe.on(ROOT + "/settings/datetime").empty(); }));
  EXPECT_EQ(reboots(), 1u);
}

// Each grant answer (none at all, an empty one, or one with two entries) must end in a write
// error. The trigger stays in place, nothing is released and there is no reboot.
TEST_F(UsbStickTest, MissingOrUnusableGrantsResetNothing) {
  write("solvanta_reset.json", "");
  mounter.publish({stick});
  for (const auto answer : {StickMounter::Answer::silent, StickMounter::Answer::empty,
                            StickMounter::Answer::two_entries}) {
    mounter.set_answer(answer);
    // The first pass has no running service yet, so it starts one. Later passes restart it.
    if (service) {
      restart_service();
    } else {
      start();
    }
    probe.publish(ROOT + "/settings/cmd", R"({"command":"get_datetime"})");
    ASSERT_TRUE(wait_for([&] { return count_logged("error", "failed to write to USB drive") >= 1; }));
    // Clearing the probe makes the next pass count its own error from zero.
    probe.clear();
  }
  EXPECT_TRUE(std::filesystem::exists(read_only + "/solvanta_reset.json"));
  EXPECT_TRUE(mounter.releases().empty());
  EXPECT_EQ(reboots(), 0u);
}

}  // namespace
}  // namespace kx::gateway::test
