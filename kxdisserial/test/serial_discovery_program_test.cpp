// The program below a udev testbed, against a real broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kx/gateway/process_topic.hpp"
#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"
#include "kx/testsupport/notify_socket.hpp"
#include "kx/testsupport/process_guard.hpp"
#include "kx/testsupport/subreaper.hpp"
#include "kx/testsupport/wait.hpp"
#include "serial_testbed.hpp"

namespace kx::gateway {
namespace {

using Json = nlohmann::json;
using kx::gateway::test::SerialTestbed;
using kx::testsupport::ChildProcess;
using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using kx::testsupport::wait_for;
using namespace std::chrono_literals;

// The topics the program publishes below the broker's root; trace sorts messages by them.
const std::string ROOT = "com/korvalune/gateway";
const std::string SERIAL_LIST = ROOT + "/resources/serial";
const std::string STATUS_TOPIC = ROOT + "/system/status";
const std::string INFO_LOG = ROOT + "/log/live/info/serial_discovery";
const std::string WARNING_LOG = ROOT + "/log/live/warning/serial_discovery";
// A testbed command for a USB device 1-1.2 with serial A1B2C3 and tty ttyUSB0 below it; the
// expected lists use the same values.
const std::string ADAPTER = "usb 1-1.2 A1B2C3 ttyUSB0";
const Json CONNECTED = {{"status", "device_connected"}};
const Json DISCONNECTED = {{"status", "device_disconnected"}};

// Parses without throwing: invalid JSON yields a discarded value instead of an exception.
Json parse(const std::string& payload) { return Json::parse(payload, nullptr, false); }

// Builds the expected list payload: {{"/dev/ttyUSB0", "1-1.2", "A1B2C3"}} gives [{"resource":
// ["/dev/ttyUSB0", "1-1.2", "A1B2C3"]}].
Json serial_list(const std::vector<std::vector<std::string>>& resources) {
  Json list = Json::array();
  for (const auto& resource : resources) {
    list.push_back({{"resource", resource}});
  }
  return list;
}

// What the program published, as comparable texts: "info <message>", "warning <message>",
// "status <payload>" and "list <payload>", in arrival order.
std::vector<std::string> trace(const MqttProbe& probe) {
  std::vector<std::string> lines;
  for (const auto& message : probe.messages()) {
    const Json payload = parse(message.payload);
    // Messages on other topics below the root, such as process records, stay out of the trace.
    if (message.topic == INFO_LOG || message.topic == WARNING_LOG) {
      const std::string level = message.topic == INFO_LOG ? "info " : "warning ";
      // Log payloads are objects; only their message field is kept.
      lines.push_back(level + payload.value("message", std::string()));
    } else if (message.topic == STATUS_TOPIC) {
      lines.push_back("status " + payload.dump());
    } else if (message.topic == SERIAL_LIST) {
      lines.push_back("list " + payload.dump());
    }
  }
  return lines;
}

// These build the same texts as trace, so expectations compare plain strings.
std::string status_line(const Json& status) { return "status " + status.dump(); }
std::string list_line(const Json& list) { return "list " + list.dump(); }

class SerialDiscoveryProgramTest : public ::testing::Test {
 protected:
  // Starts the program below the testbed and waits for its readiness.
  void start(const SerialTestbed& testbed) {
    // The program runs under the testbed wrapper: UMOCKDEV_DIR selects the testbed, KX_ROOT the
    // broker's root, and NOTIFY_SOCKET receives its readiness.
    program = std::make_unique<ChildProcess>(
        testbed.wrapped(KXDISSERIAL_PROGRAM),
        ChildProcess::Environment{{"KX_ROOT", broker.root()},
                                  {"UMOCKDEV_DIR", testbed.root()},
                                  {"NOTIFY_SOCKET", notify.path()}});
    // Readiness is sent after the present adapters were published, so a test can wait for their
    // lines right away.
    const auto ready = notify.receive(20s);
    ASSERT_TRUE(ready) << program->output();
    EXPECT_NE(ready->find("READY=1"), std::string::npos);
  }
  // Waits until the program's published trace holds the lines, and returns the whole trace.
  std::vector<std::string> wait_for_trace(std::size_t count) {
    // The wait's result is ignored: on timeout the shorter trace is returned and the comparison
    // shows what did arrive.
    wait_for([&] { return trace(probe).size() >= count; });
    return trace(probe);
  }

  MosquittoBroker broker;
  MqttProbe probe{broker, {ROOT + "/#"}};
  NotifySocket notify;
  std::unique_ptr<ChildProcess> program;
};

TEST_F(SerialDiscoveryProgramTest, FollowsAdaptersPluggedAndUnplugged) {
  // One adapter and an on-board ttyS0 present at start; ttyS0 yields no line because the scan
  // skips it before any warning.
  SerialTestbed testbed({ADAPTER, "tty ttyS0"});
  start(testbed);
  const Json first = serial_list({{"/dev/ttyUSB0", "1-1.2", "A1B2C3"}});
  EXPECT_EQ(wait_for_trace(4),
            (std::vector<std::string>{"info starting serial discovery",
                                      "info new serial resource detected: /dev/ttyUSB0",
                                      status_line(CONNECTED), list_line(first)}));

  // An adapter without serial attribute is listed with an empty third argument.
  probe.clear();
  // The dash marks the missing serial attribute, so the warning comes before the add.
  testbed.run("usb 1-1.3 - ttyUSB1");
  const Json both = serial_list({{"/dev/ttyUSB0", "1-1.2", "A1B2C3"}, {"/dev/ttyUSB1", "1-1.3", ""}});
  EXPECT_EQ(wait_for_trace(4),
            (std::vector<std::string>{"warning unsupported serial usb device adapter found",
                                      "info new serial resource detected: /dev/ttyUSB1",
                                      status_line(CONNECTED), list_line(both)}));

  // Ttys without USB ancestor, their removal and "change"/"bind" events of a known tty do
  // nothing; events are handled in order, so the removal's trace shows that.
  probe.clear();
  testbed.run("tty ttyS1");
  testbed.run("uevent ttyS0 remove");
  testbed.run("uevent ttyUSB0 change");
  testbed.run("uevent ttyUSB1 bind");
  testbed.run("uevent ttyUSB0 remove");
  const Json second = serial_list({{"/dev/ttyUSB1", "1-1.3", ""}});
  // Three lines are awaited; the events sent before the removal would appear first had they
  // published anything.
  EXPECT_EQ(wait_for_trace(3),
            (std::vector<std::string>{"info serial resource removed: /dev/ttyUSB0",
                                      status_line(DISCONNECTED), list_line(second)}));

  // A repeated "add" of a known tty replaces its entry instead of listing it twice; unplugging
  // the last adapter publishes the empty list.
  probe.clear();
  // Re-adding ttyUSB1 warns again and republishes the same one-entry list.
  testbed.run("uevent ttyUSB1 add");
  testbed.run("uevent ttyUSB1 remove");
  EXPECT_EQ(wait_for_trace(7),
            (std::vector<std::string>{"warning unsupported serial usb device adapter found",
                                      "info new serial resource detected: /dev/ttyUSB1",
                                      status_line(CONNECTED), list_line(second),
                                      "info serial resource removed: /dev/ttyUSB1",
                                      status_line(DISCONNECTED), list_line(Json::array())}));
  // Stopped by the service manager's signal only.
  EXPECT_EQ(program->stop(SIGTERM), 128 + SIGTERM);
}

TEST_F(SerialDiscoveryProgramTest, AdaptersPresentAtStartArePublishedOneAfterTheOther) {
  // Two adapters present at start, each reported with its own info, status and list lines.
  SerialTestbed testbed({ADAPTER, "usb 1-1.4 Z9 ttyUSB3"});
  start(testbed);
  // Seven lines: the start message, then three per adapter.
  const auto lines = wait_for_trace(7);
  ASSERT_EQ(lines.size(), 7U);
  // The enumeration's order decides which one comes first.
  const Json a = serial_list({{"/dev/ttyUSB0", "1-1.2", "A1B2C3"}});
  const Json b = serial_list({{"/dev/ttyUSB3", "1-1.4", "Z9"}});
  const bool a_first = lines[1] == "info new serial resource detected: /dev/ttyUSB0";
  // both is the list after the second adapter: the first one's entry followed by the second's.
  Json both = a_first ? a : b;
  both.push_back((a_first ? b : a)[0]);
  EXPECT_EQ(lines[2], status_line(CONNECTED));
  EXPECT_EQ(lines[3], list_line(a_first ? a : b));
  EXPECT_EQ(lines[5], status_line(CONNECTED));
  EXPECT_EQ(lines[6], list_line(both));
}

TEST_F(SerialDiscoveryProgramTest, NothingPublishedWithoutAdapterAtStart) {
  SerialTestbed testbed({"tty ttyS0"});
  start(testbed);
  // Plugged in after readiness, so its lines come from a monitor event, right after the start
  // message.
  testbed.run("usb 1-1.2 A1B2C3 ttyUSB0");
  EXPECT_EQ(wait_for_trace(4),
            (std::vector<std::string>{"info starting serial discovery",
                                      "info new serial resource detected: /dev/ttyUSB0",
                                      status_line(CONNECTED),
                                      list_line(serial_list({{"/dev/ttyUSB0", "1-1.2", "A1B2C3"}}))}));
}

// The process manager starts the test device program for the adapter and shuts it down when the
// adapter goes.
TEST(SerialDiscoveryWithProcessManagerTest, AdapterStartsAndStopsItsDeviceProgram) {
  // Collects orphaned descendants, so wait_reaped below can observe the device program's end.
  kx::testsupport::Subreaper reaper;
  MosquittoBroker broker;
  // The device program detaches itself: ended through its KX_ROOT also when the test is killed.
  kx::testsupport::ProcessGuard guard{broker.root()};
  MqttProbe probe{broker, {ROOT + "/#"}};
  const std::string fake = std::string(KXDEVFAKE_DIRECTORY) + "/kxdevfake";
  std::filesystem::create_directories(broker.root() + "/etc/korvalune/gateway");
  // The process manager's config under the broker root names kxdevfake as the only serial device
  // service.
  std::ofstream(broker.root() + "/etc/korvalune/gateway/processmanager.conf")
      << Json{{"device_services",
               {{"serial",
                 {{"retry_delay", 3000},
                  {"services", Json::array({{{"exec", fake}, {"timeout", 10000}}})}}}}}}
             .dump();
  NotifySocket manager_ready;
  ChildProcess manager({KX_PROCESS_MANAGER_PROGRAM},
                       {{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", manager_ready.path()}});
  // The manager is ready before the discovery starts and publishes its first list.
  ASSERT_TRUE(manager_ready.receive(20s)) << manager.output();

  SerialTestbed testbed({ADAPTER});
  NotifySocket ready;
  ChildProcess discovery(testbed.wrapped(KXDISSERIAL_PROGRAM), {{"KX_ROOT", broker.root()},
                                                               {"UMOCKDEV_DIR", testbed.root()},
                                                               {"NOTIFY_SOCKET", ready.path()}});
  ASSERT_TRUE(ready.receive(20s)) << discovery.output();

  // The program confirms its start: its record {"confirmed": true}.
  std::int32_t pid = 0;
  // Scans the received messages for a process record topic whose payload is the confirmation; the
  // id in that topic is the fake's pid.
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& message : probe.messages()) {
          const auto record = process_id_of_topic(message.topic, "");
          if (record && parse(message.payload) == Json{{"confirmed", true}}) {
            pid = *record;
            return true;
          }
        }
        return false;
      },
      30s));
  // /proc cmdline separates arguments with NUL and ends with one, so after the replacement the
  // text ends with a space.
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string command_line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::replace(command_line.begin(), command_line.end(), '\0', ' ');
  // The device program receives the three fields of the resource entry as its arguments.
  EXPECT_EQ(command_line, fake + " /dev/ttyUSB0 1-1.2 A1B2C3 ");

  // Unplugging removes the resource; the manager then sends shutdown on the process's cmd topic
  // and the process is reaped.
  testbed.run("uevent ttyUSB0 remove");
  const std::string command_topic = ROOT + "/proc/" + std::to_string(pid) + "/cmd";
  EXPECT_TRUE(probe.wait_for_message(command_topic, [](const auto& message) {
    return parse(message.payload) == Json{{"command", "shutdown"}};
  }, 15s));
  EXPECT_TRUE(reaper.wait_reaped(pid, 15s));
}

}  // namespace
}  // namespace kx::gateway
