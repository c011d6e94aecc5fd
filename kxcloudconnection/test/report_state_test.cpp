/*
 * Checks ReportState, which gathers system info, nickname, network and WLAN records, DNS and
 * connect results and the cloud states through setters, and write_report renders them as a fixed
 * text report. The fixture routes ReportState's log records into an in-memory stream with only the
 * message text, so tests can match logged lines exactly. report() masks the time row so whole
 * reports compare as literals. Setters mark the state changed only when a value really differs,
 * and writing a report clears the mark. Records of the wrong shape end the network section where
 * they fail and log a "network settings: " record.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kx/kxcloudconnection/report_state.hpp"

namespace {

using kx::gateway::ReportState;
using kx::gateway::messages::settings::General;
using kx::gateway::messages::system::Info;

const nlohmann::json STATIC_ETHERNET = {
    {"dhcp_ip", false},           {"dhcp_dns", false},           {"dhcp_ntp", true},
    {"ip_address", "192.168.1.10"}, {"subnet_mask", "255.255.255.0"}, {"default_gateway", "192.168.1.1"},
    {"primary_dns", "192.168.1.2"}, {"secondary_dns", ""},          {"ntp_server", "pool.example"}};

class ReportStateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: log, sink, logger, then state, so the stream and
  // logger exist before ReportState takes the logger.
  ReportStateTest()
      : sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log)),
        logger(std::make_shared<spdlog::logger>("report", sink)),
        state(logger) {
    // Debug level lets every record ReportState writes reach the stream.
    logger->set_level(spdlog::level::debug);
    // "%v" keeps only the message text, with no time or level prefix.
    sink->set_pattern("%v");
  }

  // The report with its time row's value replaced by "<time>".
  std::string report() {
    std::ostringstream out;
    state.write_report(out);
    // Keeps the label and padding of the Time row and replaces the rest of that row.
    return std::regex_replace(out.str(), std::regex("(\nTime +: )[^\n]*"), "$1<time>");
  }

  std::ostringstream log;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  std::shared_ptr<spdlog::logger> logger;
  ReportState state;
};

TEST_F(ReportStateTest, WholeReportOfAStaticEthernetBoxWithoutWlan) {
  state.set_info(Info("Solvanta box 2", "QX3R7TZ5KW2M", "1.2.0.0", "00:11:22:33:44:55", std::nullopt));
  state.set_general(General("Lab 3"));
  state.set_ethernet_settings(STATIC_ETHERNET);
  state.set_wlan_access({{"available", false}});
  state.set_host("127.0.0.1");
  state.set_dns_result(true, "");
  state.set_connect_result(false, "Connection refused");
  // Labels are padded to 20 columns in the info sections and to 60 in the test rows.
  EXPECT_EQ(report(),
            "Solvanta box cloud connection state\n"
            "====================================\n"
            "\n"
            "Time                : <time>\n"
            "Nickname            : Lab 3\n"
            "Device Model        : Solvanta box 2\n"
            "Serial Number       : QX3R7TZ5KW2M\n"
            "Software Version    : 1.2.0.0\n"
            "\n\n"
            "Ethernet settings\n"
            "-----------------\n"
            "MAC Address         : 00:11:22:33:44:55\n"
            "IP Address          : 192.168.1.10  (manual setting)\n"
            "Subnet Mask         : 255.255.255.0  (manual setting)\n"
            "Default Gateway     : 192.168.1.1  (manual setting)\n"
            "Primary DNS         : 192.168.1.2  (manual setting)\n"
            "Secondary DNS       : <none>  (manual setting)\n"
            "NTP Server          : pool.example  (via DHCP)\n"
            "\n\n"
            "WLAN settings\n"
            "-------------\n"
            "No WLAN hardware present.\n"
            "\n"
            "DNS resolve of 127.0.0.1                                    : Success\n"
            "Socket connect request to 127.0.0.1                         : Failed (Connection refused)\n"
            "Connection state to Solvanta cloud                          : not connected\n"
            "Registration state in Solvanta cloud                        : not registered\n"
            "\n"
            "The Solvanta box is not able to reach the Solvanta cloud. Please check your firewall settings.\n"
            "\n\n"
            "For further information, access the web interface of the Solvanta box at\n"
            "\thttp://kxdeviceQX3R7TZ5KW2M.local/\n"
            "\thttp://192.168.1.10/\n"
            "\n\n");
  // Writing the report cleared the changed mark, and complete records log nothing.
  EXPECT_FALSE(state.is_changed());
  EXPECT_EQ(log.str(), "");
  // The address list is rebuilt, not appended to.
  EXPECT_EQ(report().find("\thttp://192.168.1.10/\n\thttp://kxdevice"), std::string::npos);
}

// A fresh state counts as changed; with nothing set, the empty host gives "Failed ()" rows.
TEST_F(ReportStateTest, NothingKnownYet) {
  EXPECT_TRUE(state.is_changed());
  EXPECT_EQ(report(),
            "Solvanta box cloud connection state\n"
            "====================================\n"
            "\n"
            "Time                : <time>\n"
            "\n\n"
            "Ethernet settings\n"
            "-----------------\n"
            "\n"
            "DNS resolve of                                              : Failed ()\n"
            "Socket connect request to                                   : Failed ()\n"
            "Connection state to Solvanta cloud                          : not connected\n"
            "Registration state in Solvanta cloud                        : not registered\n"
            "\n"
            "The Solvanta box is not able to reach the Internet. Please check the network settings and cable "
            "connections.\n");
  const std::string records = log.str();
  // Missing nickname is logged once, missing system info twice, then a network settings record.
  EXPECT_NE(records.find("nickname is not set!\nsystem info is not set!\nsystem info is not set!\nnetwork settings: "),
            std::string::npos)
      << records;
  // Without system info the serial is empty.
  EXPECT_EQ(state.report_serial_number(), "");
}

TEST_F(ReportStateTest, WlanSectionAndRecordsThatStopTheNetworkPart) {
  state.set_info(Info("m", "S1", "v", "00:11", std::nullopt));
  state.set_ethernet_settings(STATIC_ETHERNET);
  state.set_wlan_access({{"available", true}, {"ssid", ""}});
  state.set_wlan_settings({{"dhcp_ip", true}, {"dhcp_dns", true}, {"dhcp_ntp", true}, {"ip_address", ""}});
  state.set_connected(true);
  state.set_registered(true);
  std::string text = report();
  EXPECT_NE(text.find("WLAN settings\n-------------\n"
                      "MAC Address         : unknown\n"
                      "WLAN ssid           : <none>\n"
                      "IP Address          : <none>  (via DHCP)\n"),
            std::string::npos)
      << text;
  // The WLAN's empty IP still adds an address line, with an empty host.
  EXPECT_NE(text.find("\thttp://kxdeviceS1.local/\n\thttp://192.168.1.10/\n\thttp:///\n\n\n"), std::string::npos);
  // The connected and registered flags change only their rows; with no DNS or connect result set,
  // the advice line stays the Internet one.
  EXPECT_NE(text.find("Connection state to Solvanta cloud                          : connected\n"
                      "Registration state in Solvanta cloud                        : registered\n"
                      "\nThe Solvanta box is not able to reach the Internet."),
            std::string::npos);

  // Records of the wrong shape end the network part where they fail; the test rows follow.
  struct Case {
    nlohmann::json ethernet;
    nlohmann::json access;
    std::string last_line;
  };
  // A missing dhcp_ntp or a string dhcp_ip stops after the MAC row; a non-bool available or an
  // array record stops after the WLAN heading; a numeric primary_dns stops after the gateway row.
  const Case cases[] = {
      {{{"dhcp_ip", false}, {"dhcp_dns", false}}, {{"available", false}}, "MAC Address         : 00:11\n"},
      {{{"dhcp_ip", "no"}, {"dhcp_dns", false}, {"dhcp_ntp", false}}, {{"available", false}}, "MAC Address         : 00:11\n"},
      {STATIC_ETHERNET, {{"available", "yes"}}, "WLAN settings\n-------------\n"},
      {STATIC_ETHERNET, nlohmann::json::array(), "WLAN settings\n-------------\n"},
      {[] {
         auto record = STATIC_ETHERNET;
         record["primary_dns"] = 7;
         return record;
       }(),
       {{"available", false}}, "Default Gateway     : 192.168.1.1  (manual setting)\n"},
  };
  for (const auto& c : cases) {
    state.set_ethernet_settings(c.ethernet);
    state.set_wlan_access(c.access);
    // Emptied per case so the network settings record found belongs to this case.
    log.str("");
    text = report();
    EXPECT_NE(text.find(c.last_line + "\nDNS resolve of"), std::string::npos) << c.ethernet << "\n" << text;
    EXPECT_NE(log.str().find("network settings: "), std::string::npos);
  }
}

TEST_F(ReportStateTest, SettersMarkOnlyRealChanges) {
  const auto info = Info("m", "S1", "v", "00:11", std::string("00:22"));
  state.set_info(info);
  state.set_general(General("a"));
  state.set_ethernet_settings(STATIC_ETHERNET);
  state.set_host("h");
  state.set_dns_result(false, "x");
  std::ostringstream out;
  state.write_report(out);
  // The first report clears the mark set by the setters above.
  ASSERT_FALSE(state.is_changed());

  // The same values again, null for WLAN records never set, and false or empty for the defaults:
  // none of them counts as a change.
  state.set_info(info);
  state.set_general(General("a"));
  state.set_ethernet_settings(STATIC_ETHERNET);
  state.set_wlan_settings(nullptr);
  state.set_wlan_access(nullptr);
  state.set_host("h");
  state.set_dns_result(false, "x");
  state.set_connect_result(false, "");
  state.set_connected(false);
  state.set_registered(false);
  EXPECT_FALSE(state.is_changed());

  // Each entry differs from the one before it; writing a report after each clears the mark so the
  // next change is tested alone.
  const std::function<void()> changes[] = {
      [&] { state.set_info(std::nullopt); },
      [&] { state.set_info(Info("m", "S1", "v", "00:11", std::nullopt)); },
      [&] { state.set_general(General("b")); },
      [&] { state.set_ethernet_settings({{"dhcp_ip", true}}); },
      [&] { state.set_wlan_settings({{"dhcp_ip", true}}); },
      [&] { state.set_wlan_access({{"available", false}}); },
      [&] { state.set_host("g"); },
      [&] { state.set_dns_result(false, "y"); },
      [&] { state.set_dns_result(true, "y"); },
      [&] { state.set_connect_result(false, "z"); },
      [&] { state.set_connected(true); },
      [&] { state.set_registered(true); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    changes[i]();
    EXPECT_TRUE(state.is_changed()) << i;
    state.write_report(out);
  }
  // The last set values remain: the serial from the final set_info and host "g".
  EXPECT_EQ(state.report_serial_number(), "S1");
  EXPECT_EQ(state.get_host(), "g");
}

TEST(ReportRowTest, LabelsArePaddedButNeverCut) {
  std::ostringstream out;
  // A label longer than the width is printed whole, followed directly by ": ".
  ReportState::write_row(out, 20, {"DNS resolve of", "a.very.long.host.name.example"}, {"Success"});
  // Values are appended as given, so " (via DHCP)" after the value's own space gives two spaces.
  ReportState::write_row(out, 20, {"IP Address"}, {"10.0.0.1", " (via DHCP)"});
  EXPECT_EQ(out.str(),
            "DNS resolve of a.very.long.host.name.example: Success\n"
            "IP Address          : 10.0.0.1  (via DHCP)\n");
}

}  // namespace
