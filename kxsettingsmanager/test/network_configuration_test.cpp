#include "kx/kxsettingsmanager/network_configuration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "kx/kxsettingsmanager/dbus_client.hpp"
#include "settings_fixture.hpp"

namespace kx::gateway::test {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;

const std::string ETHERNET = ROOT + "/settings/network/ethernet";
const std::string WLAN_NETWORK = ROOT + "/settings/network/wlan";

TEST(NetworkConfigurationTest, NetmaskConversions) {
  const std::vector<std::pair<int, std::string>> prefixes = {
      {24, "255.255.255.0"}, {9, "255.128.0.0"}, {32, "255.255.255.255"}, {0, "0.0.0.0"}, {-3, "0.0.0.0"},
      {23, "255.255.254.0"}, {1, "128.0.0.0"}};
  for (const auto& [prefix, mask] : prefixes) {
    EXPECT_EQ(netmask_from_prefix(prefix), mask) << prefix;
  }
  const std::vector<std::pair<std::string, std::optional<int>>> masks = {
      {"255.255.255.0", 24}, {"255.255.254.0", 23}, {"255.0.255.0", 8}, {"0.0.0.0", 0},
      {"255.255.255.255", 32}, {"", std::nullopt}, {"255.255.255", std::nullopt}, {"a.b.c.d", std::nullopt},
      {"255.255.255.0\n", std::nullopt}};
  for (const auto& [mask, prefix] : masks) {
    EXPECT_EQ(prefix_from_netmask(mask), prefix) << mask;
  }
}

TEST(NetworkConfigurationTest, KeyValueReaderKeepsRepeatedKeysAndRefusesOtherLines) {
  const auto entries = parse_key_value_file("# c\n; c\n[Network]\nDNS=1.1.1.1\nDNS = \n\n[DHCP]\nUseDNS=no\n");
  ASSERT_TRUE(entries);
  EXPECT_EQ(*entries, (std::vector<std::pair<std::string, std::string>>{
                          {"Network.DNS", "1.1.1.1"}, {"Network.DNS", ""}, {"DHCP.UseDNS", "no"}}));
  for (const std::string& refused : std::vector<std::string>{"[Network]\njust text\n", "[Network\nDNS=1\n", "[]\n", "[N]\n=x\n",
                                    std::string(70 * 1024, '#')}) {
    EXPECT_FALSE(parse_key_value_file(refused)) << refused.substr(0, 40);
  }
}

TEST(NetworkConfigurationTest, ReadsRecordsBackFromFileTexts) {
  const NetworkConfiguration configuration(ETHERNET, "nosuch0", "/nonexistent/file");
  EXPECT_TRUE(configuration.to_json().is_null());

  EXPECT_EQ(configuration.record_from_text(STATIC_FILE),
            nlohmann::json::parse(R"({"dhcp_ip":false,"ip_address":"192.168.1.10","subnet_mask":"255.255.255.0",
              "default_gateway":"192.168.1.1","dhcp_dns":false,"primary_dns":"192.168.1.1","secondary_dns":"",
              "dhcp_ntp":false,"ntp_server":"192.168.1.1"})"));

  // A DHCP value other than "yes" is static; three name servers report none; no NTP line: the default.
  const auto other = configuration.record_from_text(
      "[Network]\nDHCP=ipv4\nAddress=10.0.0.2/9\nDNS=1.1.1.1\nDNS=2.2.2.2\nDNS=3.3.3.3\n[DHCP]\nUseDNS=no\n");
  EXPECT_EQ(other.at("dhcp_ip"), false);
  EXPECT_EQ(other.at("subnet_mask"), "255.128.0.0");
  EXPECT_EQ(other.at("default_gateway"), "0.0.0.0");
  EXPECT_EQ(other.at("primary_dns"), "");
  EXPECT_EQ(other.at("secondary_dns"), "");
  EXPECT_EQ(other.at("ntp_server"), "pool.ntp.org");

  // Prefixes that are no number from 0 to 32 give empty address and mask.
  for (const char* address : {"10.0.0.2/33", "10.0.0.2/x", "10.0.0.2", "10.0.0.2/24/1", "10.0.0.2/"}) {
    const auto record =
        configuration.record_from_text(std::string("[Network]\nDHCP=no\nAddress=") + address + "\n[DHCP]\nUseDNS=no\n");
    EXPECT_EQ(record.at("ip_address"), "") << address;
    EXPECT_EQ(record.at("subnet_mask"), "") << address;
  }

  // DHCP on an interface without an address: no address members; UseNTP yes: empty time server.
  const auto dhcp = configuration.record_from_text("[Network]\nDHCP=yes\n[DHCP]\nUseDNS=no\nUseNTP=yes\n");
  EXPECT_FALSE(dhcp.contains("ip_address"));
  EXPECT_FALSE(dhcp.contains("default_gateway"));
  EXPECT_EQ(dhcp.at("ntp_server"), "");

  EXPECT_TRUE(configuration.record_from_text("[Network]\nDHCP=no\ngarbage\n").is_null());
}

TEST(NetworkConfigurationTest, BusClientReportsUnreachableBus) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kx-test-bus", 1);
  try {
    DBusClient client;
    EXPECT_FALSE(client.restart_unit("systemd-networkd.service"));
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to connect to system bus: ", 0), 0u) << e.what();
  }
  if (saved) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

class NetworkSettingsTest : public SettingsManagerTest {
 protected:
  std::string ethernet_file() const { return root() + "/data/50-eth0.network"; }
  std::vector<std::string> restarts() const {
    std::lock_guard<std::mutex> lock(platform->mutex);
    return platform->restarts;
  }
  // Publishes the record and waits for the handler's log line.
  void apply(const std::string& topic, const std::string& payload, const std::string& level, const std::string& text,
             std::size_t count) {
    probe.publish(topic, payload);
    ASSERT_TRUE(wait_for([&] { return count_logged(level, text) >= count; })) << payload;
  }
  void resolver_event() {
    std::ofstream(root() + "/resolv.conf.new") << "nameserver 192.0.2.53\n";
    std::filesystem::rename(root() + "/resolv.conf.new", root() + "/run/systemd/resolve/resolv.conf");
  }
};

TEST_F(NetworkSettingsTest, StaticAndDhcpRecordsWriteFilesAndRestartUnits) {
  start();
  apply(ETHERNET, STATIC_RECORD, "info", "ethernet network settings saved", 1);
  EXPECT_EQ(read_file(ethernet_file()), STATIC_FILE);
  EXPECT_EQ(std::filesystem::status(ethernet_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(restarts(), NETWORK_RESTARTS);

  // The same record again applies nothing.
  probe.publish(ETHERNET, STATIC_RECORD);
  apply(ETHERNET, R"({"dhcp_ip":true})", "info", "ethernet network settings saved", 2);
  EXPECT_EQ(count_logged("info", "ethernet network settings saved"), 2u);
  EXPECT_EQ(restarts().size(), 6u);
  const std::string dhcp = read_file(ethernet_file());
  EXPECT_NE(dhcp.find("DHCP=yes\nDNS=\nDNS=\nNTP=192.168.1.1\n"), std::string::npos) << dhcp;
  EXPECT_EQ(dhcp.find("Address="), std::string::npos);
  EXPECT_EQ(dhcp.find("Gateway="), std::string::npos);

  // Static again, with the /23 mask kept from before and a new one.
  apply(ETHERNET, R"({"dhcp_ip":false,"subnet_mask":"255.255.254.0"})", "info", "ethernet network settings saved", 3);
  EXPECT_NE(read_file(ethernet_file()).find("Address=192.168.1.10/23\nGateway=192.168.1.1\n"), std::string::npos);

  // The WLAN interface has its own file and log text.
  apply(WLAN_NETWORK, R"({"dhcp_ip":true,"primary_dns":"2001:db8::1"})", "info", "wlan network settings saved", 1);
  const std::string wlan = read_file(root() + "/data/50-wlan0.network");
  EXPECT_EQ(wlan.rfind("[Match]\nName=wlan0\n", 0), 0u);
  EXPECT_NE(wlan.find("DNS=2001:db8::1\n"), std::string::npos);
}

TEST_F(NetworkSettingsTest, RefusedTextsAndIncompleteRecordsAddNoLine) {
  start();
  apply(ETHERNET, STATIC_RECORD, "info", "ethernet network settings saved", 1);

  // Texts that would add lines are refused member by member; the name servers become empty.
  const nlohmann::json injected = {
      {"dhcp_ip", false},
      {"ip_address", "192.168.1.20\n[Network]\nDNS=6.6.6.6"},
      {"default_gateway", "192.168.1.1\r"},
      {"primary_dns", "6.6.6.6\nDNS=7.7.7.7"},
      {"ntp_server", "pool\nNTP=evil"}};
  apply(ETHERNET, injected.dump(), "info", "ethernet network settings saved", 2);
  for (const char* member : {"ip_address", "default_gateway", "primary_dns", "ntp_server"}) {
    EXPECT_GE(count_logged("error", std::string("invalid network setting '") + member + "'"), 1u) << member;
  }
  std::string expected = STATIC_FILE;
  expected.replace(expected.find("DNS=192.168.1.1\n"), 16, "DNS=\n");
  EXPECT_EQ(read_file(ethernet_file()), expected);

  // A host name is a valid time server.
  apply(ETHERNET, R"({"dhcp_ip":false,"ntp_server":"ntp-1.example.org"})", "info",
        "ethernet network settings saved", 3);
  EXPECT_NE(read_file(ethernet_file()).find("NTP=ntp-1.example.org\n"), std::string::npos);

  // A static record without a usable mask writes nothing and restarts nothing.
  const std::string before = read_file(ethernet_file());
  const std::size_t restarted = restarts().size();
  apply(WLAN_NETWORK, R"({"dhcp_ip":false,"ip_address":"10.1.1.1"})", "error",
        "incomplete static network settings for wlan0", 1);
  EXPECT_FALSE(std::filesystem::exists(root() + "/data/50-wlan0.network"));
  EXPECT_EQ(restarts().size(), restarted);
  EXPECT_EQ(read_file(ethernet_file()), before);

  // Not an object: the name servers are cleared, the file is written.
  apply(ETHERNET, "[1]", "info", "ethernet network settings saved", 4);
}

TEST_F(NetworkSettingsTest, FailuresOfFileAndBus) {
  start();
  // The bus cannot be reached: the file is still written.
  {
    std::lock_guard<std::mutex> lock(platform->mutex);
    platform->bus_failure = "No such file or directory";
  }
  apply(ETHERNET, STATIC_RECORD, "error",
        "restarting network services: Failed to connect to system bus: No such file or directory", 1);
  EXPECT_EQ(read_file(ethernet_file()), STATIC_FILE);
  {
    std::lock_guard<std::mutex> lock(platform->mutex);
    platform->bus_failure.clear();
  }

  // The file cannot be written: no "saved" line, no restart.
  std::filesystem::create_directories(root() + "/data/50-wlan0.network/blocker");
  apply(WLAN_NETWORK, R"({"dhcp_ip":true})", "error", "failed to save wlan network settings: ", 1);
  EXPECT_EQ(count_logged("info", "wlan network settings saved"), 0u);
  EXPECT_TRUE(restarts().empty());
}

TEST_F(NetworkSettingsTest, StateReportReadsFilesBackAndEchoesApplyNothing) {
  std::filesystem::create_directories(root() + "/data");
  {
    std::ofstream(ethernet_file()) << STATIC_FILE;
  }
  start();
  ASSERT_TRUE(wait_for([&] { return !probe.on(ETHERNET).empty(); }));
  const auto reported = nlohmann::json::parse(probe.on(ETHERNET).back().payload);
  EXPECT_EQ(reported.at("subnet_mask"), "255.255.255.0");
  EXPECT_EQ(reported.at("default_gateway"), "192.168.1.1");
  EXPECT_EQ(reported.at("primary_dns"), "192.168.1.1");
  EXPECT_TRUE(probe.on(WLAN_NETWORK).empty());  // no file: null, not published

  // Its retained echo is not applied; nothing changed, so a resolver event publishes nothing.
  resolver_event();
  apply(ETHERNET, R"({"dhcp_ip":false,"ip_address":"192.168.1.11","subnet_mask":"255.255.0.0"})", "info",
        "ethernet network settings saved", 1);
  EXPECT_EQ(probe.on(ETHERNET).size(), 2u);  // the report and the record just published
  EXPECT_EQ(restarts(), NETWORK_RESTARTS);

  // After the resolver event the new file is reported once.
  resolver_event();
  ASSERT_TRUE(wait_for([&] { return probe.on(ETHERNET).size() == 3; }));
  const auto updated = nlohmann::json::parse(probe.on(ETHERNET).back().payload);
  EXPECT_EQ(updated.at("ip_address"), "192.168.1.11");
  EXPECT_EQ(updated.at("subnet_mask"), "255.255.0.0");
  resolver_event();
  apply(WLAN_NETWORK, R"({"dhcp_ip":true,"dhcp_dns":false})", "info", "wlan network settings saved", 1);
  EXPECT_EQ(probe.on(ETHERNET).size(), 3u);
  EXPECT_EQ(count_logged("info", "ethernet network settings saved"), 1u);
}

// Reports in quick succession: each echo may arrive after the next report; none is applied. A file
// that disappears publishes no null.
TEST_F(NetworkSettingsTest, EchoesOfQuickReportsApplyNothingAndNullIsNeverPublished) {
  start();
  std::string text = STATIC_FILE;
  for (const char* address : {"192.168.1.21", "192.168.1.22", "192.168.1.23"}) {
    text.replace(text.find("Address=") + 8, text.find("/24") - text.find("Address=") - 8, address);
    std::ofstream(ethernet_file() + ".new") << text;
    std::filesystem::rename(ethernet_file() + ".new", ethernet_file());
    service->publish_state();  // far quicker than the round trip of the echo
  }
  ASSERT_TRUE(probe.wait_for_text(ETHERNET, "192.168.1.23"));
  EXPECT_EQ(probe.on(ETHERNET).size(), 3u);
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_EQ(count_logged("info", "ethernet network settings saved"), 0u);
  EXPECT_TRUE(restarts().empty());

  const std::size_t reports = probe.on(ETHERNET).size();
  std::filesystem::remove(ethernet_file());
  resolver_event();
  command_and_settle(R"({"command":"get_datetime"})", 1);
  EXPECT_EQ(probe.on(ETHERNET).size(), reports);

  // A client's record is still applied after the echoes.
  apply(ETHERNET, STATIC_RECORD, "info", "ethernet network settings saved", 1);
  EXPECT_EQ(restarts(), NETWORK_RESTARTS);
}

}  // namespace
}  // namespace kx::gateway::test
