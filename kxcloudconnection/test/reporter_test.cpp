/*
 * Tests the cloud-connection reporter end to end against a test MQTT broker. Retained records
 * describe the device, a stick mounter plays the USB announcements and grants, and the service
 * runs either as a child program or in this process. SetUp creates the broker first, then the
 * probe and the mounter, because both need the broker. The stick's report directory and mount
 * point are made under the broker's root. Each test retains records, announces the stick and
 * starts the service. It then polls the report file on the stick for expected text and checks the
 * mounter's acquire and release messages and the error topic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include "in_process_service.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/network_namespace.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/stick_mounter.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kx::testsupport::read_file;
using kx::testsupport::StickMounter;
using kx::testsupport::wait_for;

// Prefix of every topic the tests publish or watch; the probe's subscriptions to ROOT/log/live/#
// and ROOT/usb/# cover ERRORS and the mounter's traffic.
const std::string ROOT = "com/korvalune/gateway";
const std::string ERRORS = ROOT + "/log/live/error/cloud_connection";
const std::string SERIAL = "QX3R7TZ5KW2M";
// System information as a JSON array of one-key objects; the report's Device Model, Serial Number,
// Software Version and MAC Address rows and its kxdevice link are checked against these values.
const std::string INFO = R"([{"device_model":"Solvanta box 2"},{"serial_number":")" + SERIAL +
                         R"("},{"software_version":"1.2.0.0"},{"mac_address_ethernet":"00:11:22:33:44:55"}])";
const std::string ETHERNET = R"({"dhcp_ip":false,"dhcp_dns":false,"dhcp_ntp":false,"ip_address":"192.168.1.10",)"
                             R"("subnet_mask":"255.255.255.0","default_gateway":"192.168.1.1",)"
                             R"("primary_dns":"192.168.1.1","secondary_dns":"","ntp_server":""})";

// Runs first: the test's own network namespace, so that port 443 of 127.0.0.1 is the test's.
using FreshNetwork = kx::testsupport::FreshNetworkNamespace;

class ReporterTest : public ::testing::Test {
 protected:
  // Skips rather than fails when the namespace could not be made, since port 443 would then not be
  // the test's own.
  void SetUp() override {
    if (!network.failure.empty()) {
      GTEST_SKIP() << network.failure;
    }
    broker = std::make_unique<kx::testsupport::MosquittoBroker>();
    probe = std::make_unique<kx::testsupport::MqttProbe>(
        *broker, std::vector<std::string>{ROOT + "/log/live/#", ROOT + "/usb/#"});
    mounter = kx::testsupport::connect_beside(*probe, [this] { return std::make_unique<StickMounter>(*broker); });
    // Both directories sit under the broker's root, the same root the service gets as KX_ROOT.
    stick = broker->root() + "/usb/sda1/cloud_connection";
    fs::create_directories(stick);
    fs::create_directories(broker->root() + "/mnt/usb/sda1");
  }

  void retain_records() {
    probe->publish(ROOT + "/system/info", INFO, true);
    probe->publish(ROOT + "/cloud/environment", R"({"environment":"127.0.0.1:8883"})", true);
    probe->publish(ROOT + "/settings/general", R"({"device_name":"Lab 3"})", true);
    probe->publish(ROOT + "/settings/network/ethernet", ETHERNET, true);
    probe->publish(ROOT + "/settings/wlan", R"({"available":false})", true);
  }
  // Announces /dev/sda1 at the mount point with the report directory at stick; announcing again
  // starts a new pass, as the first test relies on.
  void announce_stick() { mounter->publish({{"/dev/sda1", broker->root() + "/mnt/usb/sda1", stick}}); }
  void start() {
    // Runs the built program with KX_ROOT and NOTIFY_SOCKET set to the test's root and socket, and
    // logs its output to program.log.
    program = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{KX_CLOUDCONNECTION_PROGRAM},
        kx::testsupport::ChildProcess::Environment{{"KX_ROOT", broker->root()}, {"NOTIFY_SOCKET", notify.path()}},
        broker->root() + "/program.log");
    // The start counts only once READY=1 arrives; on a failure the program's output is shown.
    ASSERT_EQ(notify.receive(), "READY=1") << program->output();
  }
  // The service in this process, waiting grant_wait for a grant.
  void start_in_process(std::chrono::milliseconds grant_wait) {
    service = kx::testsupport::connect_beside(*probe, [&] {
      return std::make_unique<kx::cloudconnection_test::InProcessService>(
          *broker, notify.path(), std::make_shared<kx::testsupport::SimulatedClock>(), grant_wait);
    });
    ASSERT_EQ(notify.receive(), "READY=1");
  }
  std::string report(const std::string& serial = SERIAL) const {
    // With an empty serial this is the file name used when no valid serial is known, as the last
    // checks of the first test read.
    return read_file(stick + "/solvanta_state_" + serial + ".txt");
  }
  bool report_holds(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    // Rereads the whole report until one read contains text or deadline passes; 10 s by default.
    return wait_for([&] { return report().find(text) != std::string::npos; }, deadline);
  }
  static std::string row(const std::string& label, const std::string& value) {
    return label + std::string(label.size() < 60 ? 60 - label.size() : 0, ' ') + ": " + value + "\n";
  }

  // Declared first, so it is constructed before every other member and destroyed last, after
  // service, program and the broker.
  FreshNetwork network;
  std::unique_ptr<kx::testsupport::MosquittoBroker> broker;
  std::unique_ptr<kx::testsupport::MqttProbe> probe;
  std::unique_ptr<StickMounter> mounter;
  kx::testsupport::NotifySocket notify;
  std::string stick;
  std::unique_ptr<kx::testsupport::ChildProcess> program;
  std::unique_ptr<kx::cloudconnection_test::InProcessService> service;
};

TEST_F(ReporterTest, WritesTheReportToAnAnnouncedStickAndRewritesItOnChanges) {
  retain_records();
  announce_stick();
  start();
  // Waits for the connect row before any text check.
  ASSERT_TRUE(report_holds("Socket connect request to")) << program->output();
  const std::string text = report();
  // No .txttmp file may be left beside the finished report.
  EXPECT_FALSE(fs::exists(stick + "/solvanta_state_" + SERIAL + ".txttmp"));
  // rfind at position 0 checks that the report starts with the title, a rule of 36 '=' and the
  // Time row.
  EXPECT_EQ(text.rfind("Solvanta box cloud connection state\n" + std::string(36, '=') + "\n\nTime                : ", 0), 0u)
      << text;
  EXPECT_NE(text.find("Nickname            : Lab 3\nDevice Model        : Solvanta box 2\n"
                      "Serial Number       : QX3R7TZ5KW2M\nSoftware Version    : 1.2.0.0\n"),
            std::string::npos);
  EXPECT_NE(text.find("MAC Address         : 00:11:22:33:44:55\n"
                      "IP Address          : 192.168.1.10  (manual setting)\n"),
            std::string::npos);
  EXPECT_NE(text.find("WLAN settings\n-------------\nNo WLAN hardware present.\n\n"), std::string::npos);
  EXPECT_NE(text.find(row("DNS resolve of 127.0.0.1", "Success")), std::string::npos) << text;
  // Nothing listens on port 443 yet in the fresh namespace, so the connect is refused.
  EXPECT_NE(text.find(row("Socket connect request to 127.0.0.1", "Failed (Connection refused)")), std::string::npos) << text;
  EXPECT_NE(text.find(row("Connection state to Solvanta cloud", "not connected")), std::string::npos);
  EXPECT_NE(text.find(row("Registration state in Solvanta cloud", "not registered")), std::string::npos);
  EXPECT_NE(text.find("\nThe Solvanta box is not able to reach the Solvanta cloud. Please check your firewall "
                      "settings.\n\n\nFor further information"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("not able to reach the Internet"), std::string::npos);
  EXPECT_NE(text.find("\thttp://kxdeviceQX3R7TZ5KW2M.local/\n\thttp://192.168.1.10/\n\n\n"), std::string::npos);
  // Waiting for a release makes sure the acquire and release records exist before they are
  // compared.
  ASSERT_TRUE(wait_for([&] { return !mounter->releases().empty(); }));
  // The acquire names the announced stick, the release gives back the grant.
  EXPECT_EQ(mounter->acquires().front(),
            R"({"/dev/sda1":{"path":")" + broker->root() + R"(/mnt/usb/sda1","port":"1-1"}})" + "\n");
  EXPECT_EQ(mounter->releases().front(), R"({"/dev/sda1":{"path":")" + stick + R"(","port":"1-1"}})" + "\n");

  // The bridge comes up: the report follows within a pass or so.
  const auto connected = std::chrono::steady_clock::now();
  // Retained, so the service sees it whatever its subscription timing; the report must change
  // within 7 s of publishing.
  probe->publish(ROOT + "/cloud/connection_state", R"({"connected":true})", true);
  ASSERT_TRUE(report_holds(row("Connection state to Solvanta cloud", "connected"), std::chrono::seconds(7)));
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(7));

  // A listener on port 443: the connection test succeeds (the stick announced again starts the
  // next pass at once).
  Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 443));
  announce_stick();
  ASSERT_TRUE(report_holds(row("Socket connect request to 127.0.0.1", "Success"), std::chrono::seconds(15)));
  EXPECT_NE(report().find("\nThe Solvanta box is not yet registered in the Solvanta cloud. Please register your "
                          "device.\n"),
            std::string::npos);

  // A serial number that could leave the stick's directory counts as no system information.
  probe->publish(ROOT + "/system/info",
                 R"([{"device_model":"m"},{"serial_number":"../x"},{"software_version":"1"},)"
                 R"({"mac_address_ethernet":"00:11"}])",
                 true);
  // With an invalid serial the report goes to the file with an empty serial part.
  ASSERT_TRUE(wait_for([&] { return !report("").empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(report("").find("Serial Number"), std::string::npos);
  EXPECT_EQ(report("").find("kxdevice"), std::string::npos);
  EXPECT_TRUE(probe->wait_for_text(ERRORS, R"(invalid serial number \"../x\")"));
  // No file may appear outside the stick directory through the ../x serial.
  EXPECT_FALSE(fs::exists(broker->root() + "/usb/sda1/x.txt"));
}

// In this process, with a wait for the grant shorter than the program's.
TEST_F(ReporterTest, NoGrantMeansNoReportAndNoRelease) {
  retain_records();
  // With a silent mounter the acquire gets no answer, so after the 500 ms grant wait the write
  // fails.
  mounter->set_answer(StickMounter::Answer::silent);
  start_in_process(std::chrono::milliseconds(500));
  announce_stick();
  EXPECT_TRUE(probe->wait_for_text(ERRORS, "failed to write to USB drive", std::chrono::seconds(15)));
  // An acquire was sent, but nothing was released and no file was written.
  EXPECT_FALSE(mounter->acquires().empty());
  EXPECT_TRUE(mounter->releases().empty());
  EXPECT_TRUE(fs::is_empty(stick));

  // An empty grant fails the same way.
  mounter->set_answer(StickMounter::Answer::empty);
  // Drops the errors seen so far, so the next wait needs a new one.
  probe->clear(ERRORS);
  announce_stick();
  EXPECT_TRUE(probe->wait_for_text(ERRORS, "failed to write to USB drive", std::chrono::seconds(15)));
  EXPECT_TRUE(mounter->releases().empty());
}

}  // namespace
