/*
 * Drives the cloud connection program end to end against a test MQTT broker and reads back what it
 * did. The fixture writes a shell script named kxbridgeconfigurator into the broker root's bin
 * directory, and each call to it appends its arguments to calls.log, so tests can count the runs
 * and read their flags. Tests either start the built program as a child process with that
 * directory first on PATH, or run the service in this process on a simulated clock so its pauses
 * can be stepped. The probe records every message on the status, cloud and live log topics in
 * arrival order, and position() compares those indices to check the order of publications.
 * Retained records published before start set the inputs the program reads at start-up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "in_process_service.hpp"
#include "kx/kxcloudconnection/cloud_connection_service.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using kx::testsupport::read_file;
using kx::testsupport::wait_for;

// The gateway's topic prefix; the status, cloud, device and live log topics below are all built
// under it.
const std::string ROOT = "com/korvalune/gateway";
const std::string STATUS = ROOT + "/system/status";
const std::string CONNECTION = ROOT + "/cloud/connection_state";
const std::string REGISTRATION = ROOT + "/cloud/registration_state";
const std::string TENANT = ROOT + "/cloud/tenant_id";
// The cloud's registration record for serial QX3R7TZ5KW2M, the serial that system_info() carries
// in the tests that reach a running service.
const std::string CLOUD_RECORD = "korvalune/registration/QX3R7TZ5KW2M/registrationState";

// System info as an array of one-key objects; only the serial varies, so a case can give a valid
// or a malformed serial.
std::string system_info(const std::string& serial) {
  return R"([{"device_model":"m"},{"serial_number":")" + serial +
         R"("},{"software_version":"1"},{"mac_address_ethernet":"00:11:22:33:44:55"}])";
}

class CloudConnectionProgramTest : public ::testing::Test {
 protected:
  // broker is declared before probe, so it exists when the probe subscribes here, before any test
  // starts the program; the probe sees the program's first status and log records.
  CloudConnectionProgramTest() : probe(broker, {STATUS, ROOT + "/cloud/#", ROOT + "/log/live/#"}) {
    const std::string stand_in = broker.root() + "/bin/kxbridgeconfigurator";
    // Each call appends one line "kxbridgeconfigurator <args>" and exits 0, so runs() counts lines
    // and last_run() reads the last one.
    const std::string script = "#!/bin/sh\necho \"kxbridgeconfigurator $*\" >> \"" + calls_file() + "\"\nexit 0\n";
    ::mkdir((broker.root() + "/bin").c_str(), 0755);
    FILE* file = std::fopen(stand_in.c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
    ::chmod(stand_in.c_str(), 0755);
  }

  void start() {
    program = std::make_unique<kx::testsupport::ChildProcess>(
        std::vector<std::string>{KX_CLOUDCONNECTION_PROGRAM},
        kx::testsupport::ChildProcess::Environment{{"KX_ROOT", broker.root()},
                                                   {"NOTIFY_SOCKET", notify.path()},
                                                   {"PATH", broker.root() + "/bin:" + std::getenv("PATH")}},
        broker.root() + "/program.log");
  }

  // The service in this process, with its pauses on the clock and the configurator's stand-in
  // on its PATH.
  void start_in_process() {
    ::setenv("PATH", (broker.root() + "/bin:" + std::getenv("PATH")).c_str(), 1);
    // InProcessService gets only broker, socket and clock here, so the service uses the default
    // grant wait.
    service = kx::testsupport::connect_beside(probe, [&] {
      return std::make_unique<kx::cloudconnection_test::InProcessService>(broker, notify.path(), clock);
    });
  }

  // Steps the service through the pulse after a configurator run.
  bool pulse() {
    // && stops at the first step that returns false, and the pulse then reports false.
    return clock->step(kx::gateway::CloudConnectionService::PULSE_DELAY) &&
           clock->step(kx::gateway::CloudConnectionService::PULSE_LENGTH);
  }

  std::string calls_file() const { return broker.root() + "/calls.log"; }
  std::string calls() const { return read_file(calls_file()); }
  // Each run writes exactly one line, so the newline count is the number of configurator calls.
  long runs() const {
    const std::string text = calls();
    return std::count(text.begin(), text.end(), '\n');
  }
  std::string last_run() const {
    const std::string text = calls();
    // rfind finds the start of the last call's line; before any call the result is "", and a found
    // line keeps its trailing "\n".
    const auto at = text.rfind("kxbridge");
    return at == std::string::npos ? "" : text.substr(at);
  }
  bool logged(const std::string& level, const std::string& text) {
    return probe.wait_for_text(ROOT + "/log/live/" + level + "/cloud_connection", text);
  }
  // Index of the first message on topic with exactly payload (+ "\n"), or -1.
  int position(const std::string& topic, const std::string& payload, std::size_t from = 0) {
    const auto all = probe.messages();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].topic == topic && all[i].payload == payload + "\n") {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::MqttProbe probe;
  kx::testsupport::NotifySocket notify{broker.root() + "/notify"};
  std::unique_ptr<kx::testsupport::ChildProcess> program;
  // Shared between the test and the in-process service; child-process tests never step it.
  std::shared_ptr<kx::testsupport::SimulatedClock> clock = std::make_shared<kx::testsupport::SimulatedClock>();
  std::unique_ptr<kx::cloudconnection_test::InProcessService> service;
};

// In this process: the pulses after the configurator runs are stepped on the service's clock.
TEST_F(CloudConnectionProgramTest, FollowsDevicesAndRegistration) {
  // Retained, so the service finds the system info as soon as it subscribes at start-up.
  probe.publish(ROOT + "/system/info", system_info("QX3R7TZ5KW2M"), true);
  start_in_process();
  EXPECT_EQ(notify.receive(), "READY=1");
  // With no registration record yet, the first status is cloud_not_associated.
  ASSERT_TRUE(probe.wait_for_text(STATUS, R"({"status":"cloud_not_associated"})"));

  // Recent devices: one run with the valid serial numbers only, then the connection pulse.
  probe.publish(ROOT + "/devices/recent", R"(["HB4N8CD2LP6S","-x","hb4n8cd2lp6s"])", true);
  ASSERT_TRUE(wait_for([&] { return !calls().empty(); }));
  // Nothing has moved the clock yet, so this is the time of the run.
  const auto ran = clock->steady_now();
  EXPECT_EQ(calls(), "kxbridgeconfigurator --restart-bridge --registration-state unregistered "
                     "--connected-devices HB4N8CD2LP6S\n");
  // Nothing before 4.8 s on the clock: the program publishes at once when its pause ends.
  ASSERT_TRUE(clock->step(std::chrono::milliseconds(4800)));
  // A 300 ms real wait shows the disconnect is not published before the delay ends.
  EXPECT_FALSE(probe.wait_for_text(CONNECTION, R"({"connected":false})", std::chrono::milliseconds(300)));
  // Moves the clock the rest of PULSE_DELAY, so it stands PULSE_DELAY past the run in total.
  clock->advance(kx::gateway::CloudConnectionService::PULSE_DELAY - std::chrono::milliseconds(4800));
  ASSERT_TRUE(probe.wait_for_text(CONNECTION, R"({"connected":false})", std::chrono::seconds(8)));
  const auto disconnected = clock->steady_now();
  // Same check for the reconnect: 80 ms into PULSE_LENGTH no connected record may appear yet.
  ASSERT_TRUE(clock->step(std::chrono::milliseconds(80)));
  EXPECT_FALSE(probe.wait_for_text(CONNECTION, R"({"connected":true})", std::chrono::milliseconds(300)));
  clock->advance(kx::gateway::CloudConnectionService::PULSE_LENGTH - std::chrono::milliseconds(80));
  ASSERT_TRUE(probe.wait_for_text(CONNECTION, R"({"connected":true})", std::chrono::seconds(2)));
  const auto connected = clock->steady_now();
  // The bounds use simulated time, so real scheduling delays cannot make them fail.
  EXPECT_GE(disconnected - ran, std::chrono::milliseconds(4800));
  EXPECT_GE(connected - disconnected, std::chrono::milliseconds(80));

  // Registered: tenant record, ready, a "registered" run, then the registration record.
  const std::size_t mark = probe.messages().size();
  probe.publish(CLOUD_RECORD, R"({"state":"registered","tenantId":"t1"})");
  ASSERT_TRUE(pulse());
  ASSERT_TRUE(probe.wait_for_text(REGISTRATION, R"({"registered":true})", std::chrono::seconds(10)));
  const int tenant = position(TENANT, R"({"tenant_id":"t1"})", mark);
  const int ready = position(STATUS, R"({"status":"ready"})", mark);
  const int pulse_position = position(CONNECTION, R"({"connected":false})", mark);
  const int state = position(REGISTRATION, R"({"registered":true})", mark);
  // Required order: tenant record, ready status, the pulse's disconnect, then the registered
  // record; the stream prints the four indices on failure.
  EXPECT_TRUE(tenant >= 0 && tenant < ready && ready < pulse_position && pulse_position < state)
      << tenant << ready << pulse_position << state;
  EXPECT_EQ(last_run(),
            "kxbridgeconfigurator --restart-bridge --registration-state registered --connected-devices HB4N8CD2LP6S\n");

  // The same record again changes nothing; "Registered" is not registered.
  probe.publish(CLOUD_RECORD, R"({"state":"registered","tenantId":"t1"})");
  // Taken after the duplicate record, so the checks below see only what the capitalized state
  // caused.
  const std::size_t second_mark = probe.messages().size();
  probe.publish(CLOUD_RECORD, R"({"state":"Registered","tenantId":"t1"})");
  ASSERT_TRUE(pulse());
  ASSERT_TRUE(probe.wait_for_text(REGISTRATION, R"({"registered":false})", std::chrono::seconds(10)));
  EXPECT_GE(position(STATUS, R"({"status":"cloud_not_associated"})", second_mark), 0);
  // Going back to unregistered publishes no tenant record.
  EXPECT_EQ(position(TENANT, R"({"tenant_id":"t1"})", second_mark), -1);
  EXPECT_EQ(last_run(),
            "kxbridgeconfigurator --restart-bridge --registration-state unregistered --connected-devices HB4N8CD2LP6S\n");
  // Three runs: the device list, registered and unregistered; the duplicate record added none.
  EXPECT_EQ(runs(), 3);

  // Malformed records: an error, no run; an empty list runs without devices.
  probe.publish(CLOUD_RECORD, R"({"state":1})");
  probe.publish(ROOT + "/devices/recent", R"(["AAAAAAAAAAAA",5])", true);
  EXPECT_TRUE(wait_for([&] {
    std::size_t count = 0;
    for (const auto& m : probe.on(ROOT + "/log/live/error/cloud_connection")) {
      count += m.payload.find("can not process registration information") != std::string::npos;
    }
    return count == 2;
  }));
  // An empty list still triggers a run, with --connected-devices left out entirely.
  probe.publish(ROOT + "/devices/recent", "[]", true);
  ASSERT_TRUE(wait_for([&] { return runs() == 4; }));
  EXPECT_EQ(last_run(), "kxbridgeconfigurator --restart-bridge --registration-state unregistered\n");
  // Steps through the pulse of this last run too.
  EXPECT_TRUE(pulse());
}

// Runs the real program: retained tenant and registered records make its first status ready.
TEST_F(CloudConnectionProgramTest, RetainedRegistrationStartsReady) {
  probe.publish(ROOT + "/system/info", system_info("QX3R7TZ5KW2M"), true);
  probe.publish(TENANT, R"({"tenant_id":"t0"})", true);
  probe.publish(REGISTRATION, R"({"registered":true})", true);
  start();
  ASSERT_TRUE(probe.wait_for_text(STATUS, R"({"status":"ready"})")) << program->output();
  // Searched from the first recorded message, so cloud_not_associated was never published.
  EXPECT_EQ(position(STATUS, R"({"status":"cloud_not_associated"})"), -1);
}

TEST_F(CloudConnectionProgramTest, StartUpFailures) {
  // An empty payload, a serial with a slash, and an empty array: each must make start-up exit with
  // 1 and status error.
  const std::string cases[] = {"", system_info("QX3R7/x"), "[]"};
  for (const auto& info : cases) {
    if (info.empty()) {
      probe.publish(ROOT + "/system/info", "", true);
    } else {
      probe.publish(ROOT + "/system/info", info, true);
    }
    // Cleared before each start so the checks below match this case's messages and not an earlier
    // case's.
    probe.clear();
    start();
    EXPECT_EQ(program->wait(std::chrono::seconds(10)), 1) << info;
    EXPECT_TRUE(probe.wait_for_text(STATUS, R"({"status":"error"})")) << info;
    EXPECT_TRUE(logged("error", "unexpected failure: can not process system information")) << info;
  }
  // A retained device list with a non-string element fails start-up too.
  probe.publish(ROOT + "/system/info", system_info("QX3R7TZ5KW2M"), true);
  probe.publish(ROOT + "/devices/recent", R"(["AAAAAAAAAAAA",5])", true);
  probe.clear();
  start();
  EXPECT_EQ(program->wait(std::chrono::seconds(10)), 1);
  EXPECT_TRUE(logged("error", "unexpected failure: "));
  // Start-up fails before the configurator is ever run.
  EXPECT_EQ(calls(), "");
}

}  // namespace
