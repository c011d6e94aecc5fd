/*
 * Tests the WLAN access settings: how WLANAccessConfiguration reads a wpa_supplicant file, and how
 * the service handles records on settings/wlan. Each record is written to the supplicant file with
 * mode 0600, and the supplicant is restarted through the fake platform, whose restart list is
 * guarded by its mutex. The service's reports state the ssid, never the key. They state
 * availability from a fake /proc/net/wireless table. Their echoes back to the service must apply
 * nothing. Tests that wait on the cumulative count of "saved" log lines.
 */
#include "kx/kxsettingsmanager/wlan_access_configuration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string WLAN = ROOT + "/settings/wlan";

class WlanAccessTest : public SettingsManagerTest {
 protected:
  std::string file() const { return root() + "/data/wpa_supplicant-wlan0.conf"; }
  // The service thread appends to the list, so it is copied under the platform mutex.
  std::vector<std::string> restarts() const {
    std::lock_guard<std::mutex> lock(platform->mutex);
    return platform->restarts;
  }
  // saved is the running total of "saved" logs expected so far, so callers pass 1, 2, 3 and so on,
  // in order.
  void apply(const std::string& payload, std::size_t saved) {
    probe.publish(WLAN, payload);
    ASSERT_TRUE(wait_for([&] { return count_logged("info", "wlan access settings saved") >= saved; })) << payload;
  }
  // A line naming wlan0 in this table makes reports say available true. An empty table or no file
  // says false.
  void wireless_table(const std::string& text) const {
    std::filesystem::create_directories(root() + "/proc/net");
    std::ofstream(root() + "/proc/net/wireless") << text;
  }
  // The file is written beside the target and renamed into place, so the watched resolv.conf
  // changes in one step. The test below expects a fresh report after it.
  void resolver_event() {
    std::ofstream(root() + "/resolv.conf.new") << "nameserver 192.0.2.53\n";
    std::filesystem::rename(root() + "/resolv.conf.new", root() + "/run/systemd/resolve/resolv.conf");
  }
};

// The outer quotes of an ssid are stripped, while a psk keeps its quotes. "ssid" inside "bssid" is
// not read as the key. A quote inside an ssid survives: "a"b" gives a"b.
TEST_F(WlanAccessTest, ReadsKeysAtLineStartsAndNotInsideOtherKeys) {
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {supplicant_file("LabNet", "\"pass phrase\""), {"LabNet", "\"pass phrase\""}},
      {"network={\nssid=\"Plain\"\npsk=0123abcd\n}\n", {"Plain", "0123abcd"}},
      {"network={\n\tbssid=\"00:11\"\n}\n", {"", ""}},
      {"network={\n\tssid=\"a\"b\"\n\tpsk=\"x\"\n}\n", {"a\"b", "\"x\""}},
  };
  for (const auto& [text, expected] : cases) {
    {
      // The inner block closes the stream, so the file is flushed before it is read.
      std::ofstream(file()) << text;
    }
    WLANAccessConfiguration configuration(file());
    EXPECT_EQ(configuration.get_ssid(), expected.first) << text;
    EXPECT_EQ(configuration.get_psk(), expected.second) << text;
  }
  std::filesystem::remove(file());
  // A missing file makes load() fail and log an error.
  WLANAccessConfiguration missing(file());
  EXPECT_FALSE(missing.load());
  EXPECT_TRUE(logged("error", "failed to load wlan access config file"));
}

// The file starts readable by others. After the first record it must be 0600, and each record
// triggers one supplicant restart in "replace" mode.
TEST_F(WlanAccessTest, RecordsWriteTheSupplicantFileAndRestartIt) {
  {
    std::ofstream(file()) << "network={\n}\n";  // readable by others, as an older file may be
  }
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  wireless_table("Inter-| sta-|   Quality\n face | tus | link level noise\n wlan0: 0000   70.  -40.  -256\n");
  start();
  // At start: an empty ssid, never a key, the interface listed.
  ASSERT_TRUE(wait_for([&] { return !probe.on(WLAN).empty(); }));
  // The starting file has no ssid, so the first report carries an empty one and no psk.
  EXPECT_EQ(nlohmann::json::parse(probe.on(WLAN).front().payload),
            nlohmann::json::parse(R"({"ssid":"","available":true})"));

  apply(R"({"ssid":"LabNet","psk":"\"pass phrase\""})", 1);
  EXPECT_EQ(read_file(file()), supplicant_file("LabNet", "\"pass phrase\""));
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(restarts(), std::vector<std::string>{"wpa_supplicant@wlan0.service replace"});

  // Texts with line ends or NUL are refused one by one; a record without psk keeps the key.
  apply(R"({"ssid":"Evil\nnetwork={","psk":"\"new key\""})", 2);
  EXPECT_EQ(read_file(file()), supplicant_file("LabNet", "\"new key\""));
  // Both fields are refused here, yet the record still counts as saved and restarts the
  // supplicant.
  apply(R"({"ssid":"Other\u0000x","psk":"\"k\"\r"})", 3);
  EXPECT_EQ(read_file(file()), supplicant_file("LabNet", "\"new key\""));
  apply(R"({"ssid":"Guest"})", 4);
  EXPECT_EQ(read_file(file()), supplicant_file("Guest", "\"new key\""));
  // Four records give four restarts, even though the third one changed nothing.
  EXPECT_EQ(restarts().size(), 4u);

  // The report leaves the key out; its echo applies nothing.
  resolver_event();
  // Six messages: the start report, the four records the test sent, and the report after the
  // resolver event.
  ASSERT_TRUE(wait_for([&] { return probe.on(WLAN).size() >= 6; }));  // four records and two reports
  const auto report = nlohmann::json::parse(probe.on(WLAN).back().payload);
  EXPECT_EQ(report, nlohmann::json::parse(R"({"ssid":"Guest","available":true})"));
  // The explicit record comes after the report's echo, so five restarts mean the echo itself
  // restarted nothing.
  apply(R"({"ssid":"Guest","psk":"\"new key\""})", 5);  // settles the echo before it
  EXPECT_EQ(restarts().size(), 5u);
  // No log message may contain the key text.
  for (const auto& message : probe.messages()) {
    if (message.topic.rfind(LOG, 0) == 0) {
      EXPECT_EQ(message.payload.find("new key"), std::string::npos) << message.payload;
    }
  }
}

// A failed restart over the bus is logged but not counted among the restarts. A save that fails
// still restarts the supplicant, so the list ends with one entry.
TEST_F(WlanAccessTest, FailuresStillRestartTheSupplicant) {
  start();
  ASSERT_TRUE(wait_for([&] { return !probe.on(WLAN).empty(); }));
  // No wireless table exists yet, so available is false.
  EXPECT_EQ(nlohmann::json::parse(probe.on(WLAN).front().payload).at("available"), false);  // no table
  {
    std::lock_guard<std::mutex> lock(platform->mutex);
    platform->bus_failure = "Connection refused";
  }
  apply(R"({"ssid":"LabNet","psk":"\"k\""})", 1);
  EXPECT_TRUE(logged("error", "failed to restart wlan access service: Failed to connect to system bus: Connection refused"));
  {
    std::lock_guard<std::mutex> lock(platform->mutex);
    platform->bus_failure.clear();
  }
  std::filesystem::remove(file());
  // A directory at the file's path makes saving fail.
  std::filesystem::create_directories(file() + "/blocker");
  probe.publish(WLAN, R"({"ssid":"Other"})");
  ASSERT_TRUE(logged("error", "failed to save wlan access settings"));
  ASSERT_TRUE(wait_for([&] { return restarts().size() == 1; }));
}

// Reports in quick succession: each echo may arrive after the next report; none is applied.
TEST_F(WlanAccessTest, EchoesOfQuickReportsApplyNothing) {
  {
    std::ofstream(file()) << supplicant_file("LabNet", "\"k\"");
  }
  start();
  ASSERT_TRUE(wait_for([&] { return !probe.on(WLAN).empty(); }));
  // The middle table lists no wlan0, so the three reports alternate available true, false, true.
  for (const char* table : {" wlan0: 0000   70.  -40.  -256\n", "", " wlan0: 0000   70.  -40.  -256\n"}) {
    wireless_table(std::string("Inter-| sta-|   Quality\n face | tus | link level noise\n") + table);
    service->publish_state();  // far quicker than the round trip of the echo
  }
  // Four reports: the one at start plus three.
  ASSERT_TRUE(wait_for([&] { return probe.on(WLAN).size() == 4; }));
  // The settled command marks a point after all echoes, so the checks below see their full effect.
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_EQ(count_logged("info", "wlan access settings saved"), 0u);
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(read_file(file()), supplicant_file("LabNet", "\"k\""));
}

}  // namespace
}  // namespace kx::gateway::test
