// The program (and once its discovery in this process) against real avahi-daemons: it runs on
// host A of the rig, the services are published from host B (192.0.2.2); the resource commands are
// read from a real broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/kxdiszeroconf/discovery_service.hpp"
#include "kx/testsupport/avahi_rig.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/wait.hpp"

namespace {

using nlohmann::json;
using kx::testsupport::AvahiRig;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::wait_for;
using Side = AvahiRig::Side;
using namespace std::chrono_literals;

const std::string ROOT = "com/korvalune/gateway";
const std::string COMMANDS = ROOT + "/resources/cmd";
const std::string TYPE = "_kxdevice._tcp";
// A resolution that has not ended by the next refresh is only taken up at a later one.
constexpr std::chrono::milliseconds REFRESH_WINDOW_IN_TEST{500};

json add(const std::string& port, const std::string& serial = "") {
  json parameter = json::array({"192.0.2.2", port});
  if (!serial.empty()) {
    parameter.push_back(serial);
  }
  return {{"command", "add_resource"}, {"parameter", parameter}};
}

class ZeroconfProgramTest : public ::testing::Test {
 protected:
  void start(const std::string& bus_address) {
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_DISZEROCONF_PROGRAM},
        ChildProcess::Environment{{"KX_ROOT", broker.root()},
                                  {"NOTIFY_SOCKET", notify.path()},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", bus_address}});
  }
  std::vector<json> commands() const {
    std::vector<json> result;
    for (const auto& message : probe.on(COMMANDS)) {
      result.push_back(json::parse(message.payload));
    }
    return result;
  }
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds deadline = 20s) const {
    return wait_for([&] { return commands().size() >= count; }, deadline);
  }
  void expect_ends_without_readiness() {
    EXPECT_EQ(program->wait(20s), 1) << program->output();
    EXPECT_TRUE(notify.messages().empty());
    EXPECT_TRUE(probe.wait_for_text(ROOT + "/log/live/info/zeroconf_discovery",
                                    "starting zeroconf discovery"));
  }

  kx::testsupport::MosquittoBroker broker;
  kx::testsupport::NotifySocket notify{broker.root() + "/notify"};
  MqttProbe probe{broker, {COMMANDS, ROOT + "/log/live/#"}};
  std::unique_ptr<ChildProcess> program;
};

TEST_F(ZeroconfProgramTest, WithoutAnAvahiDaemonTheProgramEndsWithOneAndIsNeverReady) {
  start("unix:path=" + broker.root() + "/no-bus.sock");
  expect_ends_without_readiness();
}

class ZeroconfOnRigTest : public ZeroconfProgramTest {
 protected:
  void SetUp() override {
    const std::string reason = AvahiRig::unavailable_reason();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    rig = std::make_unique<AvahiRig>();
  }
  void start_ready() {
    start(rig->bus_address(Side::A));
    ASSERT_EQ(notify.receive(15s), "READY=1") << program->output();
  }
  pid_t publish(const std::string& name, std::uint16_t port, const std::vector<std::string>& txt) {
    const pid_t publisher = rig->publish(Side::B, name, TYPE, port, txt);
    EXPECT_EQ(rig->wait_established(publisher), name);
    return publisher;
  }

  std::unique_ptr<AvahiRig> rig;
};

// The discovery in this process, with a shorter window between two refreshes than the program's
// 5 s: each further service waits for the next refresh. The program itself runs on the rig below
// and in the bring-up test.
TEST_F(ZeroconfOnRigTest, AnnouncedServicesAreAddedOnceAndWithdrawnOnesRemoved) {
  EXPECT_EQ(kx::gateway::DiscoveryService::REFRESH_WINDOW, 5s);
  broker.use_as_root();
  rig->use_bus(Side::A);
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  kx::testsupport::connect_beside(probe, [] { return kx::gateway::MqttLogger::create("zeroconf_discovery"); });
  kx::gateway::DiscoveryService service(REFRESH_WINDOW_IN_TEST);
  std::atomic<bool> ended{false};
  std::thread loop([&] {
    service.run_loop();
    ended = true;
  });
  const struct EndLoop {
    std::thread& loop;
    ~EndLoop() {
      kx::gateway::ProgramStatus::get_instance().end();
      loop.join();
    }
  } end_loop{loop};
  ASSERT_EQ(notify.receive(15s), "READY=1");

  const pid_t incub1 = publish("incub1", 8080, {"serial_number=3164ABCDEFGH"});
  ASSERT_TRUE(wait_for_commands(1)) << rig->daemon_log(Side::A);
  EXPECT_EQ(commands(), (std::vector<json>{add("8080", "3164ABCDEFGH")}));
  // Each further service is added at a later refresh, at which incub1 was resolved again too.
  publish("x2", 9000, {"serial_number=a=b"});
  ASSERT_TRUE(wait_for_commands(2));
  publish("x3", 9001, {"foo=1"});
  ASSERT_TRUE(wait_for_commands(3));
  EXPECT_EQ(commands(), (std::vector<json>{add("8080", "3164ABCDEFGH"), add("9000", "b"), add("9001")}));

  rig->unpublish(incub1);
  ASSERT_TRUE(wait_for_commands(4));
  EXPECT_EQ(commands().back(),
            (json{{"command", "remove_resource"}, {"parameter", json::array({"192.0.2.2", "8080"})}}));
  // The next refresh resolves the other two without a command, and nothing repeats the remove.
  publish("x4", 9002, {});
  ASSERT_TRUE(wait_for_commands(5));
  EXPECT_EQ(commands().back(), add("9002"));
  EXPECT_EQ(commands().size(), 5u);
  EXPECT_FALSE(ended);
}

TEST_F(ZeroconfOnRigTest, TheDaemonGoingAwayEndsTheProgramWithOne) {
  start_ready();
  rig->stop_daemon(Side::A);
  EXPECT_EQ(program->wait(20s), 1) << program->output();
}

TEST_F(ZeroconfOnRigTest, ABusWithoutDaemonEndsTheProgramWithOneBeforeReadiness) {
  rig->stop_daemon(Side::A);
  start(rig->bus_address(Side::A));
  expect_ends_without_readiness();
}

}  // namespace
